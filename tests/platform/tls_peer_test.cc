// The TLS peer set on a client session, tried in real handshakes against an
// in-process server: the server name it sends and the certificates it takes.
#include "agent/platform/tls_peer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace de::platform {
namespace {

template <class T, void (*Free)(T*)>
struct freer {
  void operator()(T* p) const { Free(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freer<X509, X509_free>>;
using ctxPtr = std::unique_ptr<SSL_CTX, freer<SSL_CTX, SSL_CTX_free>>;
using sslPtr = std::unique_ptr<SSL, freer<SSL, SSL_free>>;

// A self-signed certificate for the names given in subjectAltName's syntax.
certPtr selfSigned(EVP_PKEY* key, const std::string& names) {
  certPtr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, names.c_str());
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x.get(), key, EVP_sha256());
  return x;
}

struct outcome {
  bool handshake = false;
  long verify = X509_V_OK;  // the client's verification result
  std::string serverName;   // as the server received it; "-" when none was sent
};

// One handshake over an in-memory pair of BIOs: a server holding a
// certificate for certNames, a client trusting that certificate and set up
// by setTlsPeer for host.
outcome handshake(const std::string& certNames, const std::string& host, bool verify) {
  keyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  certPtr cert = selfSigned(key.get(), certNames);
  ctxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(serverCtx.get(), cert.get());
  SSL_CTX_use_PrivateKey(serverCtx.get(), key.get());
  ctxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), cert.get());
  SSL_CTX_set_verify(clientCtx.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  sslPtr server(SSL_new(serverCtx.get())), client(SSL_new(clientCtx.get()));
  BIO *clientEnd = nullptr, *serverEnd = nullptr;
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  EXPECT_TRUE(setTlsPeer(client.get(), host, verify).ok()) << host;

  outcome o;
  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
    int c = SSL_do_handshake(client.get());
    if (c <= 0 && SSL_get_error(client.get(), c) != SSL_ERROR_WANT_READ) break;
    clientDone = c == 1;
    int s = SSL_do_handshake(server.get());
    if (s <= 0 && SSL_get_error(server.get(), s) != SSL_ERROR_WANT_READ) break;
    serverDone = s == 1;
  }
  o.handshake = clientDone && serverDone;
  o.verify = SSL_get_verify_result(client.get());
  const char* sent = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name);
  o.serverName = sent ? sent : "-";
  return o;
}

TEST(TlsPeer, NamesAndAddressesAreCheckedAndOnlyNamesAreSent) {
  struct row {
    const char* certNames;
    const char* host;
    bool accepted;
    long verify;
    const char* serverName;
  } rows[] = {
      {"DNS:central.example.test", "central.example.test", true, X509_V_OK, "central.example.test"},
      {"DNS:*.example.test", "central.example.test", true, X509_V_OK, "central.example.test"},
      // A wildcard is a whole label or nothing.
      {"DNS:c*.example.test", "central.example.test", false, X509_V_ERR_HOSTNAME_MISMATCH,
       "central.example.test"},
      {"DNS:other.example.test", "central.example.test", false, X509_V_ERR_HOSTNAME_MISMATCH,
       "central.example.test"},
      {"IP:127.0.0.1", "127.0.0.1", true, X509_V_OK, "-"},
      {"IP:::1", "::1", true, X509_V_OK, "-"},
      // An address is matched against the certificate's addresses, never its names.
      {"DNS:127.0.0.1", "127.0.0.1", false, X509_V_ERR_IP_ADDRESS_MISMATCH, "-"},
      {"IP:127.0.0.2", "127.0.0.1", false, X509_V_ERR_IP_ADDRESS_MISMATCH, "-"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.certNames) + " for " + r.host);
    outcome o = handshake(r.certNames, r.host, true);
    EXPECT_EQ(o.handshake, r.accepted);
    EXPECT_EQ(o.verify, r.verify) << X509_verify_cert_error_string(o.verify);
    EXPECT_EQ(o.serverName, r.serverName);
  }
}

TEST(TlsPeer, WithoutVerificationAnyCertificateIsTakenAndTheNameStillSent) {
  outcome o = handshake("DNS:other.example.test", "central.example.test", false);
  EXPECT_TRUE(o.handshake);
  EXPECT_EQ(o.serverName, "central.example.test");
  o = handshake("DNS:other.example.test", "", false);
  EXPECT_TRUE(o.handshake);
  EXPECT_EQ(o.serverName, "-");
}

TEST(TlsPeer, HostsThatCannotBeCheckedAreRefusedWhenVerifying) {
  ctxPtr ctx(SSL_CTX_new(TLS_client_method()));
  sslPtr ssl(SSL_new(ctx.get()));
  error e = setTlsPeer(ssl.get(), "", true);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message, "tls: no host name to check the certificate against");
  EXPECT_TRUE(setTlsPeer(ssl.get(), "", false).ok());
  // An address with a zone reads as an address, but the certificate check
  // cannot hold one: without the refusal any trusted certificate would pass.
  e = setTlsPeer(ssl.get(), "fe80::1%1", true);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message.find("fe80::1%1"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace de::platform
