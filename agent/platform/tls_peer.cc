#include "agent/platform/tls_peer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace de::platform {

error setTlsPeer(ssl_st* ssl, const std::string& host, bool verify) {
  // "https://:443" names this machine, whose certificate has no empty name.
  if (host.empty() && verify) {
    return error::of("tls: no host name to check the certificate against");
  }
  boost::system::error_code notIp;
  boost::asio::ip::make_address(host, notIp);
  bool ip = !notIp;
  // Servers pick their certificate by name; addresses are never sent as one.
  if (!ip && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!verify) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A name or address that cannot be set would leave the chain check alone,
  // which any trusted certificate passes.
  int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (set != 1) return error::of("tls: cannot check the certificate against \"" + host + "\"");
  return {};
}

}  // namespace de::platform
