// With a certificate and key, nydo-central speaks HTTPS on the same port.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "central/central_harness.h"
#include "central/enroll_helper.h"

namespace de::testing {
namespace {

// A throwaway self-signed certificate for 127.0.0.1, written as PEM files.
bool makeCertificate(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"127.0.0.1", -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  FILE* c = ok ? fopen(certPath.c_str(), "w") : nullptr;
  FILE* k = ok ? fopen(keyPath.c_str(), "w") : nullptr;
  ok = c && k && PEM_write_X509(c, cert) &&
       PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (c) fclose(c);
  if (k) fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

httpReply tlsPost(int port, const std::string& target, const std::string& body,
                  const headerList& headers) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);  // the certificate is our own throwaway
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  return roundTrip(stream, makeRequest("POST", "127.0.0.1", target, body, headers));
}

TEST(CentralTls, EnrollsAndChecksSignaturesOverHttps) {
  tempDir certs;
  ASSERT_TRUE(makeCertificate(certs / "cert.pem", certs / "key.pem"));
  runningCentral c(
      {"--token", "nydo_demo", "--tls-cert", certs / "cert.pem", "--tls-key", certs / "key.pem"});
  httpReply e = tlsPost(c.port(), "/api/agent/enroll", enrollBody("win-tls"),
                        {{"Authorization", "Bearer nydo_demo"}});
  ASSERT_EQ(e.status, 200) << e.body;
  testKey k = readKey(e.body).key;
  std::string body = R"({"lines":["over tls"]})";
  signature s = signFor(k, "/api/ingest", body);
  headerList h = {
      {"X-Nydo-Key", k.id}, {"X-Nydo-Ts", s.ts}, {"X-Nydo-Nonce", s.nonce}, {"X-Nydo-Sig", s.sig}};
  EXPECT_EQ(tlsPost(c.port(), "/api/ingest", body, h).status, 200);
  EXPECT_EQ(tlsPost(c.port(), "/api/ingest", body, h).status, 401);  // same nonce again
  auto rows = query(c.db(), "SELECT line FROM alerts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "over tls");
}

TEST(CentralTls, MissingKeyFileStopsTheStart) {
  tempDir certs;
  ASSERT_TRUE(makeCertificate(certs / "cert.pem", certs / "key.pem"));
  // Run directly: the server must refuse to start and say why.
  std::string cmd = std::string(DE_CENTRAL) + " --listen 127.0.0.1:0 --db " + (certs / "db") +
                    " --tls-cert " + (certs / "cert.pem") + " --tls-key " + (certs / "none.pem") +
                    " 2>" + (certs / "err");
  int status = system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(readText(certs / "err").find("TLS key"), std::string::npos) << readText(certs / "err");
}

}  // namespace
}  // namespace de::testing
