#include "agent/relay/listener.h"

#include <algorithm>

#include <boost/asio/ip/v6_only.hpp>

#include "agent/common/url.h"
#include "agent/relay/net_error.h"

namespace de::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

error splitListenAddress(std::string_view address, listenAddress& out) {
  out = listenAddress{};
  if (address.empty()) {
    out.port = "80";
    return {};
  }
  std::string_view host, port;
  if (error e = splitHostPort(address, host, port); !e.ok()) return e;
  // A number past 65535 would wrap when handed to the system; a service
  // name ("http") is left to the resolver.
  bool numeric = !port.empty() &&
                 std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return error::of("address " + std::string(port) + ": invalid port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? "0" : std::string(port);
  return {};
}

error openListener(tcp::acceptor& acceptor, std::string_view address) {
  std::string prefix = "listen tcp " + std::string(address);
  listenAddress parts;
  if (error e = splitListenAddress(address, parts); !e.ok()) {
    return error::of(prefix + ": " + e.message);
  }

  tcp::resolver resolver(acceptor.get_executor());
  error_code ec;
  auto results = resolver.resolve(parts.host, parts.port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    if (!ec) ec = asio::error::host_not_found;
    return error::of(netError(prefix + ": lookup " + parts.host + ":" + parts.port, ec));
  }

  // Every interface means both address families on one socket where the
  // system allows it; a named host gets its first IPv4 address, as agents
  // on a site network mostly use IPv4.
  tcp::endpoint chosen = results.begin()->endpoint();
  bool wildcard = parts.host.empty();
  for (const auto& r : results) {
    bool v6 = r.endpoint().address().is_v6();
    if (wildcard ? v6 : !v6) {
      chosen = r.endpoint();
      break;
    }
  }
  if (wildcard && chosen.address().is_v6()) {
    chosen = tcp::endpoint(tcp::v6(), chosen.port());
  }

  acceptor.open(chosen.protocol(), ec);
  if (ec && wildcard && chosen.address().is_v6()) {
    chosen = tcp::endpoint(tcp::v4(), chosen.port());
    acceptor.open(chosen.protocol(), ec);
  }
  if (ec) return error::of(netError(prefix + ": socket", ec));
  error_code ignored;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  if (wildcard && chosen.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ignored);
  }
  acceptor.bind(chosen, ec);
  if (ec) {
    acceptor.close(ignored);
    return error::of(netError(prefix + ": bind", ec));
  }
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ignored);
    return error::of(netError(prefix + ": listen", ec));
  }
  return {};
}

}  // namespace de::relay
