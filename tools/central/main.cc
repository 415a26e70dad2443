// nydo-central: a reference central server for the agent. It enrolls
// machines, checks every signed request, stores alert batches and command
// outcomes in SQLite, and hands out the commands an operator queued.
#include <csignal>
#include <cstdio>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/common/text.h"
#include "agent/io/log.h"
#include "agent/platform/file_limit.h"
#include "agent/platform/platform.h"
#include "tools/central/central.h"
#include "tools/central/console.h"
#include "tools/central/crypto.h"
#include "tools/central/http_server.h"
#include "tools/central/keys.h"
#include "tools/central/queue.h"

namespace asio = boost::asio;
using namespace de;
using namespace de::central;

namespace {

int fatal(const std::string& msg) {
  platform::writeStderr("nydo-central: " + msg + "\n");
  return 2;
}

error loadTokens(server& c) {
  std::vector<std::string> tokens = c.opts.tokens;
  if (!c.opts.tokenFile.empty()) {
    std::string text;
    if (error e = platform::readWholeFile(c.opts.tokenFile, text); !e.ok()) return e;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line = trimSpace(std::string_view(text).substr(start, end - start));
      if (!line.empty() && line[0] != '#') tokens.emplace_back(line);
      start = end + 1;
    }
  }
  for (const std::string& t : tokens) c.tokenDigests.push_back(sha256Hex(t));
  return {};
}

// Written whole under a temporary name, so a reader never sees half a port.
// The console's port, when it is on, follows on a second line.
error writeReadyFile(const std::string& path, uint16_t port, uint16_t consolePort) {
  std::string tmp = path + ".tmp";
  std::string text = std::to_string(port) + "\n";
  if (consolePort) text += std::to_string(consolePort) + "\n";
  if (error e = platform::writeFileSync(tmp, text, 0644); !e.ok()) return e;
  return platform::renameReplace(tmp, path);
}

// host:port for a URL to the console, with the port actually bound.
std::string consoleURLHost(const std::string& address, uint16_t port) {
  std::string host = address.substr(0, address.rfind(':'));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return host + ":" + std::to_string(port);
}

asio::awaitable<void> watchQueue(server& c) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    scanQueueDir(c);
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int main(int argc, char** argv) {
  server c;
  std::string err;
  switch (parseOptions(argc, argv, c.opts, err)) {
    case parseResult::help:
      platform::writeStderr(usageText());
      return 0;
    case parseResult::fail:
      platform::writeStderr("nydo-central: " + err + "\n" + usageText());
      return 2;
    case parseResult::run:
      break;
  }
  // Every agent served directly holds a connection open between its cycles.
  platform::raiseOpenFileLimit();
  c.nonces.window = c.opts.window;
  c.nonces.perKey = c.opts.keyNonces;
  c.nonces.capacity = c.opts.nonces;
  if (error e = loadTokens(c); !e.ok()) return fatal("token file: " + e.message);
  if (error e = openStore(c.opts.db, c.db); !e.ok())
    return fatal("database " + c.opts.db + ": " + e.message);
  if (error e = loadMasterKey(c.opts.masterKey, c.master); !e.ok())
    return fatal("master key " + c.opts.masterKey + ": " + e.message);
  if (!c.opts.queueDir.empty()) {
    platform::fileInfo info;
    if (!platform::statFile(c.opts.queueDir, info).ok() || !info.isDir)
      return fatal("queue folder " + c.opts.queueDir + " is not a folder");
  }

  asio::io_context ioc(1);
  listenConfig lc{c.opts.listen, c.opts.tlsCert, c.opts.tlsKey, c.opts.maxConnections};
  uint16_t port = 0;
  if (error e = startServer(
          ioc, lc, [&c](const incoming& in) { return admitRequest(c, in); },
          [&c](const incoming& in) { return handleRequest(c, in); }, port);
      !e.ok())
    return fatal(e.message);

  logf("[+] nydo-central listening on %s (port %d, %s)%s",
       {c.opts.listen, static_cast<int>(port), c.opts.tlsCert.empty() ? "http" : "https",
        c.opts.base.empty() ? std::string() : " under " + c.opts.base});
  logf("[i] database %s; %d token(s); %s%s",
       {c.opts.db, static_cast<int64_t>(c.tokenDigests.size()),
        c.opts.noEnroll ? "enrollment off (bearer uploads)" : "enrollment on",
        c.opts.countOnly ? "; count-only" : ""});
  if (c.tokenDigests.empty()) logf("[!] no installation token given: nothing can enroll or upload");

  uint16_t consolePort = 0;
  if (!c.opts.console.empty()) {
    if (error e = openConsole(c, c.console); !e.ok()) return fatal(e.message);
    listenConfig cc{c.opts.console, c.opts.tlsCert, c.opts.tlsKey, c.opts.maxConnections};
    if (error e = startWebServer(
            ioc, cc, [&c](const incoming& in) { return handleConsole(c, in); }, consolePort);
        !e.ok())
      return fatal("console: " + e.message);
    logf("[+] console on %s (port %d): %s://%s/",
         {c.opts.console, static_cast<int>(consolePort), c.opts.tlsCert.empty() ? "http" : "https",
          consoleURLHost(c.opts.console, consolePort)});
  }

  if (!c.opts.queueDir.empty()) asio::co_spawn(ioc, watchQueue(c), asio::detached);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

  if (!c.opts.readyFile.empty()) {
    if (error e = writeReadyFile(c.opts.readyFile, port, consolePort); !e.ok())
      return fatal("ready file " + c.opts.readyFile + ": " + e.message);
  }
  ioc.run();
  logf("[i] stopped after %d ingest request(s), %d line(s)",
       {static_cast<int64_t>(c.ingestRequests), static_cast<int64_t>(c.ingestLines)});
  return 0;
}
