// TLS toward the central server: verified against the system's roots and the
// host name, or not at all under --insecure.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

using namespace relaytest;

namespace {

// A self-signed certificate for "localhost" only (no IP address in it).
struct certificate {
  std::string dir, cert, key;
  certificate() {
    char tmpl[] = "/tmp/relaytls.XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~certificate() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  bool ok = false;
};

struct attempt {
  int status;
  std::string log;
};

attempt through(const std::string& server, bool insecure, std::vector<std::string> env) {
  int port = freePort();
  relayProcess relay(server, "127.0.0.1:" + std::to_string(port), insecure, std::move(env));
  if (!relay.waitListening(port)) return {-1, relay.err()};
  client cl(port);
  cl.send(request("POST", "/api/ingest", "", "x"));
  response r = cl.read();
  auto lines = relay.logLines();
  return {r.status, lines.empty() ? "" : lines[0]};
}

}  // namespace

TEST(RelayTls, VerificationAndInsecure) {
  certificate c;
  ASSERT_TRUE(c.ok) << "openssl could not make a certificate";
  upstream up(nullptr, c.cert, c.key);
  std::string byName = "https://localhost:" + std::to_string(up.port());
  std::string byIp = "https://127.0.0.1:" + std::to_string(up.port());
  std::vector<std::string> trustIt = {"SSL_CERT_FILE=" + c.cert};

  // Not among the system's roots: refused.
  attempt a = through(byName, false, {"SSL_CERT_FILE=/nonexistent", "SSL_CERT_DIR=/nonexistent"});
  EXPECT_EQ(a.status, 502);
  EXPECT_NE(a.log.find("tls: "), std::string::npos) << a.log;

  // Trusted, and the name matches.
  a = through(byName, false, trustIt);
  EXPECT_EQ(a.status, 200) << a.log;
  EXPECT_EQ(a.log, "");

  // Trusted, but the certificate does not name 127.0.0.1.
  a = through(byIp, false, trustIt);
  EXPECT_EQ(a.status, 502);
  EXPECT_NE(a.log.find("tls: "), std::string::npos) << a.log;

  // --insecure accepts it all.
  a = through(byIp, true, {});
  EXPECT_EQ(a.status, 200) << a.log;

  ASSERT_FALSE(up.requests().empty());
  EXPECT_EQ(up.requests().back().header("Host"), "127.0.0.1:" + std::to_string(up.port()));
}
