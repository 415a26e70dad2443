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

#include "agent/common/url.h"
#include "agent/io/log.h"
#include "agent/platform/file_limit.h"
#include "agent/platform/platform.h"
#include "tools/central/auth.h"
#include "tools/central/console/console.h"
#include "tools/central/http_server.h"
#include "tools/central/ingest.h"
#include "tools/central/keys.h"
#include "tools/central/options.h"
#include "tools/central/queue.h"
#include "tools/central/router.h"
#include "tools/central/store.h"

namespace asio = boost::asio;
using namespace de;
using namespace de::central;

namespace {

int fatal(const std::string& msg) {
  platform::writeStderr("nydo-central: " + msg + "\n");
  return 2;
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
  std::string_view name, given;
  // The address has been listened on, so it splits.
  splitHostPort(address, name, given).ignore();
  std::string host(name);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

asio::awaitable<void> watchQueue(commandQueue& queue, store& db) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    scanQueueDir(queue, db);
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The server's parts, each owned by the file that changes it; main only
  // wires them to the listeners.
  centralOptions opts;
  storePtr db;
  credentials creds;
  ingestState ingest;
  enrollLimits enrollments;
  commandQueue queue;
  adminToken admin;
  consoleState console;
  std::string err;
  switch (parseOptions(argc, argv, opts, err)) {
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
  enrollments.perToken = opts.tokenEnrollments;
  enrollments.perPeer = opts.peerEnrollments;
  creds.nonces.window = opts.window;
  creds.nonces.perKey = opts.keyNonces;
  creds.nonces.capacity = opts.nonces;
  if (error e = loadTokens(opts, creds); !e.ok()) return fatal("token file: " + e.message);
  if (error e = openStore(opts.db, db); !e.ok())
    return fatal("database " + opts.db + ": " + e.message);
  if (error e = loadMasterKey(opts.masterKey, creds.master); !e.ok())
    return fatal("master key " + opts.masterKey + ": " + e.message);
  if (error e = readAdminToken(opts, admin); !e.ok()) return fatal(e.message);
  queue.dir = opts.queueDir;
  if (!queue.dir.empty()) {
    platform::fileInfo info;
    if (!platform::statFile(queue.dir, info).ok() || !info.isDir)
      return fatal("queue folder " + queue.dir + " is not a folder");
  }

  asio::io_context ioc(1);
  endpoints agents{opts, *db, creds, ingest, enrollments, admin};
  listenConfig lc{opts.listen, opts.tlsCert, opts.tlsKey, opts.maxConnections};
  uint16_t port = 0;
  if (error e = startServer(
          ioc, lc, [&agents](const incoming& in) { return admitRequest(agents, in); },
          [&agents](const incoming& in) { return handleRequest(agents, in); }, port);
      !e.ok())
    return fatal(e.message);

  logf("[+] nydo-central listening on %s (port %d, %s)%s",
       {opts.listen, static_cast<int>(port), opts.tlsCert.empty() ? "http" : "https",
        opts.base.empty() ? std::string() : " under " + opts.base});
  logf("[i] database %s; %d token(s); %s%s",
       {opts.db, static_cast<int64_t>(creds.tokenDigests.size()),
        opts.noEnroll ? "enrollment off (bearer uploads)" : "enrollment on",
        opts.countOnly ? "; count-only" : ""});
  if (creds.tokenDigests.empty())
    logf("[!] no installation token given: nothing can enroll or upload");

  uint16_t consolePort = 0;
  if (!opts.console.empty()) {
    if (error e = openConsole(opts, *db, admin, console); !e.ok()) return fatal(e.message);
    listenConfig cc{opts.console, opts.tlsCert, opts.tlsKey, opts.maxConnections};
    if (error e = startWebServer(
            ioc, cc,
            [&console, &db](const incoming& in, const headerLookup& header) {
              return handleConsole(console, *db, in, header);
            },
            consolePort);
        !e.ok())
      return fatal("console: " + e.message);
    logf("[+] console on %s (port %d): %s://%s/",
         {opts.console, static_cast<int>(consolePort), opts.tlsCert.empty() ? "http" : "https",
          consoleURLHost(opts.console, consolePort)});
  }

  if (!queue.dir.empty()) asio::co_spawn(ioc, watchQueue(queue, *db), asio::detached);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

  if (!opts.readyFile.empty()) {
    if (error e = writeReadyFile(opts.readyFile, port, consolePort); !e.ok())
      return fatal("ready file " + opts.readyFile + ": " + e.message);
  }
  ioc.run();
  logf("[i] stopped after %d ingest request(s), %d line(s)",
       {static_cast<int64_t>(ingest.requests), static_cast<int64_t>(ingest.lines)});
  return 0;
}
