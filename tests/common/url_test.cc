#include "agent/common/url.h"

#include <gtest/gtest.h>

namespace de {
namespace {

TEST(Url, PartsOfServerAddresses) {
  struct {
    std::string text;
    bool tls;
    std::string hostname, port, host, target, path;
  } cases[] = {
      {"http://127.0.0.1:8080/api/ingest", false, "127.0.0.1", "8080", "127.0.0.1:8080",
       "/api/ingest", "/api/ingest"},
      {"HTTPS://Central.example/base/api/ingest", true, "Central.example", "443", "Central.example",
       "/base/api/ingest", "/base/api/ingest"},
      {"http://[::1]:9/x?y=1#frag", false, "::1", "9", "[::1]:9", "/x?y=1", "/x"},
      {"http://user:pw@host.test/a b", false, "host.test", "80", "host.test", "/a%20b", "/a b"},
      {"http://host.test", false, "host.test", "80", "host.test", "/", ""},
      {"http://host.test?q", false, "host.test", "80", "host.test", "/?q", ""},
      {"https://Central.example:8443/base%20x?k=v#frag", true, "Central.example", "8443",
       "Central.example:8443", "/base%20x?k=v", "/base x"},
      // ":8080" is a host part: an empty host name with a port is this machine.
      {"http://:8080/base", false, "", "8080", ":8080", "/base", "/base"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    urlParts u;
    ASSERT_TRUE(parseUrl(tc.text, u).ok());
    EXPECT_EQ(u.tls, tc.tls);
    EXPECT_EQ(u.hostname, tc.hostname);
    EXPECT_EQ(u.port, tc.port);
    EXPECT_EQ(u.portNumber, std::stoi(tc.port));
    EXPECT_EQ(u.host, tc.host);
    EXPECT_EQ(requestTarget(u), tc.target);
    EXPECT_EQ(u.path, tc.path);
  }
}

TEST(Url, UnusableAddressesAreErrorsThatHideThePassword) {
  const char* bad[] = {"127.0.0.1:8080", "localhost",
                       "central:8787",   "http://",
                       "http:///x",      "http://?x",
                       "http://h:port",  "http://h:99999",
                       "http://[::1",    "http://[::1]x",
                       "http://[zz]",    "http://a b",
                       "http://h/%zz",   "",
                       "//host:80",      "http://h\n",
                       "http://a:b:c",   "http://u:hunter2@a b/"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    urlParts u;
    error e = parseUrl(text, u);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
  }
  EXPECT_EQ(redactUrl("https://user:secret@h:1/x"), "https://user:xxxxx@h:1/x");
  EXPECT_EQ(redactUrl("https://h:1/a@b"), "https://h:1/a@b");
}

TEST(Url, SplitHostPort) {
  struct {
    std::string text;
    std::string host, port;  // empty port with a message: refused
    std::string why;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:8787", "::1", "8787", ""},
      {":8787", "", "8787", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"h[1]:80", "", "", "address h[1]:80: unexpected '[' in address"},
      {"[::1]]:80", "", "", "address [::1]]:80: missing port in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    std::string_view host, port;
    error e = splitHostPort(tc.text, host, port);
    if (tc.why.empty()) {
      ASSERT_TRUE(e.ok()) << e.message;
      EXPECT_EQ(host, tc.host);
      EXPECT_EQ(port, tc.port);
    } else {
      EXPECT_EQ(e.message, tc.why);
    }
  }
}

}  // namespace
}  // namespace de
