#include "agent/relay/piece_writer.h"

#include <cstring>

namespace de::relay {

namespace http = boost::beast::http;

namespace {

// Sized first and then copied in: one growth at most, and no length check
// per piece.
void appendFields(const relayFields& f, std::string& out) {
  size_t size = 2;
  for (const auto& field : f) size += field.name_string().size() + field.value().size() + 4;
  size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  for (const auto& field : f) {
    put(field.name_string());
    put(": ");
    put(field.value());
    put("\r\n");
  }
  put("\r\n");
}

void appendVersion(unsigned version, std::string& out) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

}  // namespace

template <>
void renderHeader(const relayMessage<true>& m, std::string& out) {
  out.clear();
  out.reserve(512);
  out += m.method_string();
  out += ' ';
  out += m.target();
  out += ' ';
  appendVersion(m.version(), out);
  out += "\r\n";
  appendFields(m, out);
}

template <>
void renderHeader(const relayMessage<false>& m, std::string& out) {
  out.clear();
  out.reserve(512);
  appendVersion(m.version(), out);
  // The parser takes only three-digit codes.
  unsigned code = m.result_int();
  char status[5] = {' ', static_cast<char>('0' + code / 100 % 10),
                    static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10),
                    ' '};
  out.append(status, sizeof status);
  std::string_view reason = m.reason();
  if (reason.empty()) reason = http::obsolete_reason(m.result());
  out += reason;
  out += "\r\n";
  appendFields(m, out);
}

}  // namespace de::relay
