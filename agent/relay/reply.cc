#include "agent/relay/reply.h"

#include <chrono>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace de::relay {

std::string_view httpDate() {
  using namespace std::chrono;
  thread_local char text[32];
  thread_local int64_t shown = -1;
  auto now = floor<seconds>(system_clock::now());
  int64_t secs = now.time_since_epoch().count();
  if (secs != shown) {
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto day = floor<days>(now);
    year_month_day ymd{day};
    hh_mm_ss hms{now - day};
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    shown = secs;
  }
  return text;
}

std::string renderReply(const ownReply& r) {
  std::string out;
  out.reserve(160 + r.location.size() + r.body.size());
  out += "HTTP/1.1 ";
  out += r.status;
  out += "\r\n";
  if (!r.location.empty()) {
    out += "Location: ";
    out += r.location;
    out += "\r\n";
  }
  if (!r.contentType.empty()) {
    out += "Content-Type: ";
    out += r.contentType;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\nContent-Length: ";
  out += std::to_string(r.body.size());
  out += "\r\n";
  if (r.conn == connHeader::close) out += "Connection: close\r\n";
  if (r.conn == connHeader::keepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!r.headOnly) out += r.body;
  return out;
}

boost::asio::awaitable<bool> writeOwn(boost::asio::ip::tcp::socket& s, const ownReply& r) {
  std::string bytes = renderReply(r);
  auto [ec, n] = co_await boost::asio::async_write(
      s, boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace de::relay
