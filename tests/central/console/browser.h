// A headless Chromium driven over its DevTools protocol, for tests that look
// at the console the way an analyst does: pages loaded, forms filled and
// submitted, text read back and screenshots taken. Chromium comes from
// Debian's chromium package (scripts/setup.sh browser); a test that cannot
// start it fails.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/json/value.h"
#include "agent/json/writer.h"
#include "central/central_harness.h"
#include "support/temp_dir.h"

namespace de::testing {

// Like eventually(), with room for a browser starting on a busy machine.
template <class Fn>
bool within(int seconds, Fn fn) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fn();
}

inline std::string chromiumPath() {
  if (const char* p = getenv("DE_CHROMIUM")) return p;
  return "/usr/bin/chromium";
}

class headlessBrowser {
 public:
  headlessBrowser() {
    std::string exe = chromiumPath();
    if (access(exe.c_str(), X_OK) != 0) {
      problem_ = exe + " is missing: run scripts/setup.sh browser";
      return;
    }
    std::vector<std::string> args = {exe,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--hide-scrollbars",
                                     "--window-size=1280,900",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile_.path,
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logPath = profile_ / "chromium.log";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its helper processes end with it
      FILE* f = freopen(logPath.c_str(), "w", stdout);
      if (f) dup2(fileno(stdout), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Chromium writes its port and the browser's socket path here once up.
    std::string active;
    bool up = within(60, [&] {
      active = readText(profile_ / "DevToolsActivePort");
      return active.find('\n') != std::string::npos;
    });
    if (!up) {
      problem_ = "chromium did not start:\n" + readText(logPath);
      return;
    }
    port_ = std::stoi(active);
    connectPage();
  }

  ~headlessBrowser() {
    if (ws_) {
      boost::beast::error_code ec;
      ws_->next_layer().socket().close(ec);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Empty when the browser is up and a page is attached.
  const std::string& problem() const { return problem_; }

  // Sends one DevTools command and returns the reply's "result" object as
  // JSON text; events that arrive meanwhile are dropped. Empty on failure.
  // With `overtaken` given, a command that a navigation overtook (Chromium
  // drops the page's context under it) sets it and is no failure: a poll
  // that waits for a page to load meets that whenever its question crosses
  // the navigation.
  std::string call(const std::string& method, const std::string& params = "{}",
                   bool* overtaken = nullptr) {
    if (!ws_) return "";
    int id = ++nextID_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":";
    json::writeString(msg, method);
    msg += ",\"params\":" + params + "}";
    namespace beast = boost::beast;
    beast::error_code ec;
    ws_->text(true);
    ws_->write(boost::asio::buffer(msg), ec);
    if (ec) {
      ADD_FAILURE() << method << ": " << ec.message();
      return "";
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::string reply;
      if (!readMessage(reply, until)) break;
      json::document doc;
      if (!doc.parse(reply)) continue;
      json::value rid = doc.root().find("id");
      if (!rid.isInteger() || rid.asInt() != id) continue;
      json::value err = doc.root().find("error");
      if (err.present()) {
        if (overtaken && err.find("message").isString() &&
            err.find("message").asString() == "Inspected target navigated or closed") {
          *overtaken = true;
          return "";
        }
        ADD_FAILURE() << method << " failed: " << reply.substr(0, 500);
        return "";
      }
      size_t at = reply.find("\"result\":");
      // The result is the reply's last member in Chromium's replies; cut
      // the closing brace of the envelope.
      if (at == std::string::npos) return "{}";
      return reply.substr(at + 9, reply.size() - at - 10);
    }
    ADD_FAILURE() << method << ": no reply";
    return "";
  }

  // Evaluates a script expression in the page and returns its value as
  // JSON text (strings quoted), after awaiting it when it is a promise.
  std::string evaluate(const std::string& expression) { return evaluateIn(expression, nullptr); }

  // Waits until `expression` evaluates to true in whatever page is loaded by
  // then; false after `seconds`.
  bool pollUntilTrue(const std::string& expression, int seconds = 30) {
    return within(seconds, [&] {
      bool overtaken = false;
      return evaluateIn(expression, &overtaken) == "true";
    });
  }

  // Loads a URL and waits until the document has loaded.
  void open(const std::string& url) {
    std::string params;
    json::objectWriter w(params);
    w.str("url", url);
    w.close();
    call("Page.navigate", params);
    bool loaded = pollUntilTrue("location.href === " + quoteJS(url) +
                                " && document.readyState === 'complete'");
    if (!loaded) ADD_FAILURE() << "did not load " << url;
  }

  // Waits until the page at `pathPrefix` (location.pathname + search) has
  // loaded; a form submission navigates without telling this side.
  bool waitFor(const std::string& pathPrefix) {
    std::string js = "(location.pathname + location.search).startsWith(" + quoteJS(pathPrefix) +
                     ") && document.readyState === 'complete'";
    return pollUntilTrue(js);
  }

  // The visible text of the page.
  std::string text() { return evaluate("document.body ? document.body.innerText : ''"); }
  std::string html() { return evaluate("document.documentElement.outerHTML"); }

  // A PNG of the whole page.
  bool screenshot(const std::string& path) {
    std::string result =
        call("Page.captureScreenshot", R"({"format":"png","captureBeyondViewport":true})");
    json::document doc;
    if (!doc.parse(result)) return false;
    std::string_view b64 = doc.root().find("data").asString();
    std::vector<unsigned char> png(b64.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n <= 0) return false;
    while (!b64.empty() && b64.back() == '=') {
      b64.remove_suffix(1);
      --n;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeText(path, std::string(reinterpret_cast<char*>(png.data()), static_cast<size_t>(n)));
    return true;
  }

  static std::string quoteJS(const std::string& s) {
    std::string out;
    json::writeString(out, s);
    return out;
  }

 private:
  using socketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  std::string evaluateIn(const std::string& expression, bool* overtaken) {
    std::string params;
    json::objectWriter w(params);
    w.flag("awaitPromise", true);
    w.str("expression", expression);
    w.flag("returnByValue", true);
    w.close();
    std::string result = call("Runtime.evaluate", params, overtaken);
    if (overtaken && *overtaken) return "";
    json::document doc;
    if (!doc.parse(result)) return "";
    json::value r = doc.root().find("result");
    json::value v = r.find("value");
    if (doc.root().find("exceptionDetails").present()) {
      ADD_FAILURE() << "script failed: " << expression << "\n" << result.substr(0, 500);
      return "";
    }
    if (!v.present()) return "undefined";
    if (v.isString()) return std::string(v.asString());
    if (v.isBool()) return v.asBool() ? "true" : "false";
    if (v.isInteger()) return std::to_string(v.asInt());
    return std::string(r.find("type").asString());
  }

  void connectPage() {
    // The page Chromium opened at start.
    httpReply list = rawPost("127.0.0.1", port_, "/json/list", "", {}, "GET");
    json::document doc;
    std::string wsPath;
    if (doc.parse(list.body) && doc.root().isArray()) {
      for (size_t i = 0; i < doc.root().size(); ++i) {
        json::value t = doc.root().at(i);
        if (t.find("type").asString() != "page") continue;
        std::string url(t.find("webSocketDebuggerUrl").asString());
        size_t at = url.find("/devtools/");
        if (at != std::string::npos) wsPath = url.substr(at);
        break;
      }
    }
    if (wsPath.empty()) {
      problem_ = "no page target in " + list.body;
      return;
    }
    ws_ = std::make_unique<socketStream>(ioc_);
    namespace beast = boost::beast;
    beast::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(port_));
    ws_->next_layer().socket().connect(ep, ec);
    if (!ec) ws_->handshake("127.0.0.1:" + std::to_string(port_), wsPath, ec);
    if (ec) {
      problem_ = "DevTools connection: " + ec.message();
      ws_.reset();
      return;
    }
    ws_->read_message_max(256u << 20);
    call("Page.enable");
    call("Runtime.enable");
  }

  // One message, or false when none came before `until`.
  bool readMessage(std::string& out, std::chrono::steady_clock::time_point until) {
    namespace beast = boost::beast;
    beast::flat_buffer buf;
    bool done = false;
    beast::error_code result;
    ws_->async_read(buf, [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_until(until);
    if (!done) {
      beast::error_code ec;
      ws_->next_layer().socket().cancel(ec);
      ioc_.restart();
      ioc_.run();
      return false;
    }
    if (result) return false;
    out = beast::buffers_to_string(buf.data());
    return true;
  }

  tempDir profile_;
  pid_t pid_ = -1;
  int port_ = 0;
  int nextID_ = 0;
  boost::asio::io_context ioc_;
  std::unique_ptr<socketStream> ws_;
  std::string problem_;
};

}  // namespace de::testing
