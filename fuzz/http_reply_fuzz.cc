// Whatever a server sends back, the client ends with either an error and
// nothing else, or a status and at most the reply limit of decoded bytes.
// The input is the reply's raw bytes, served from 127.0.0.1; inputs starting
// with "U" are tried as server addresses instead.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "agent/common/url.h"
#include "agent/http/client.h"
#include "tests/protocol/test_servers.h"

namespace {

std::mutex mu;
std::string current;

de::testing::reply answer(const de::testing::request&) {
  std::lock_guard lk(mu);
  de::testing::reply r;
  if (current.empty()) {
    r.hangUp = true;
  } else {
    r.raw = current;
  }
  return r;
}

void checkURL(std::string_view text) {
  de::urlParts u;
  if (!de::parseUrl(text, u).ok()) return;
  std::string target = de::requestTarget(u);
  if (u.host.empty() || u.port.empty() || target[0] != '/') __builtin_trap();
  // What goes on the request line is printable ASCII without spaces.
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) __builtin_trap();
  }
  if (std::stoi(u.port) != u.portNumber || u.portNumber > 65535) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty() && in[0] == 'U') {
    checkURL(in.substr(1));
    return 0;
  }
  static de::testing::server srv(answer);
  static de::http::clientSettings settings = [] {
    de::http::clientSettings s;
    s.timeout = std::chrono::milliseconds(2000);
    s.replyLimit = 4096;  // small, so that inputs reach it
    return s;
  }();
  static auto client = de::http::newClient(settings);
  {
    std::lock_guard lk(mu);
    current.assign(in);
  }
  de::http::response r = de::http::send(*client, srv.url() + "/api/ingest", {}, "{}");
  if (!r.err.ok()) {
    if (r.status != 0 || !r.body.empty()) __builtin_trap();
  } else if (r.status < 100 || r.status > 999 || r.body.size() > settings.replyLimit) {
    __builtin_trap();
  }
  return 0;
}
