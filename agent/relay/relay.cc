#include "agent/relay/relay.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/common/version.h"
#include "agent/io/log.h"
#include "agent/json/writer.h"
#include "agent/platform/file_limit.h"
#include "agent/platform/platform.h"
#include "agent/relay/await_tuple.h"
#include "agent/relay/listener.h"
#include "agent/relay/net_error.h"
#include "agent/relay/session.h"
#include "agent/relay/worker.h"

namespace de {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using relay::kTuple;
using relay::worker;

namespace {

// Failures of one accept that say nothing about the listener itself (out of
// descriptors or memory, a connection reset before it was taken): the
// listener pauses and goes on.
bool passingAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::interrupted ||
         ec == asio::error::timed_out || ec == boost::system::errc::too_many_files_open_in_system;
}

// The text of an exception that ended a handler.
std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A failure inside one connection's handler ends that connection, never the
// relay, and is logged where an operator sees it.
void logConnectionFailure(std::exception_ptr e) {
  if (e) logf("[!] relay: conexão encerrada por falha interna: %s", {failureText(e)});
}

void stopAll(std::vector<std::unique_ptr<worker>>& workers) {
  for (auto& w : workers) w->ctx.stop();
}

// Hands each new connection to the next worker in turn.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::string listen,
                                 std::vector<std::unique_ptr<worker>>& workers, error& failure) {
  size_t next = 0;
  auto pause = std::chrono::milliseconds(5);
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    worker& w = *workers[next];
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::any_io_executor(w.ctx.get_executor()), kTuple);
    if (ec) {
      if (passingAcceptError(ec)) {
        timer.expires_after(pause);
        co_await timer.async_wait(kTuple);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
        continue;
      }
      failure = error::of(relay::netError("accept tcp " + listen, ec));
      stopAll(workers);
      co_return;
    }
    pause = std::chrono::milliseconds(5);
    next = (next + 1) % workers.size();
    asio::co_spawn(w.ctx, relay::serveConnection(w, std::move(sock)), logConnectionFailure);
  }
}

// Reports the failure lines left out by peers that have gone quiet since.
asio::awaitable<void> reportOmitted(relay::failureLog& failures) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(relay::kOmittedReportEvery);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    relay::logOmitted(failures);
  }
}

void runWorker(worker& w) {
  for (;;) {
    try {
      w.ctx.run();
      return;
    } catch (...) {
      logConnectionFailure(std::current_exception());
    }
  }
}

}  // namespace

int relay::runRelay(const std::string& central, const std::string& listen, bool insecure) {
  relay::relaySettings settings;
  if (!parseUrl(central, settings.central.url).ok()) {
    platform::writeStderr("servidor central inválido: " + central + "\n");
    return 2;
  }
  settings.central.insecure = insecure;
  relay::setupTls(settings.central);
  json::objectWriter body(settings.unavailableBody);
  body.str("error", "central indisponível");
  body.close();
  platform::raiseOpenFileLimit();

  logf("[+] Nydo EDR Relay %s · escutando em %s · encaminhando para %s",
       {kVersion, listen, redactUrl(central)});
  logf("    aponte os agentes deste site para  --server http://<ip-do-relay>%s", {listen});
  settings.keep = relay::readKeepLimits();

  // One event loop per core, each run by its own thread, drawing on one
  // budget of idle upstream connections.
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  relay::idleBudget budget;
  relay::failureLog failures;
  std::vector<std::unique_ptr<worker>> workers;
  for (size_t i = 0; i < threads; ++i)
    workers.push_back(std::make_unique<worker>(settings, budget, failures));

  tcp::acceptor acceptor(workers[0]->ctx);
  if (error e = relay::openListener(acceptor, listen); !e.ok()) {
    platform::writeStderr("relay parou: " + e.message + "\n");
    return 1;
  }

  error failure;
  asio::co_spawn(workers[0]->ctx, acceptLoop(acceptor, listen, workers, failure),
                 [&](std::exception_ptr e) {
                   // The accept loop only returns once serving is over.
                   if (e) failure = error::of(failureText(e));
                   stopAll(workers);
                 });
  asio::co_spawn(workers[0]->ctx, reportOmitted(failures), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) guards.push_back(asio::make_work_guard(w->ctx));
  std::vector<std::thread> running;
  for (size_t i = 1; i < workers.size(); ++i) {
    running.emplace_back([&w = *workers[i]] { runWorker(w); });
  }
  runWorker(*workers[0]);
  for (auto& t : running) t.join();
  for (auto& w : workers) relay::drainPool(w->pool);

  if (failure.ok()) failure = error::of("the listener stopped");
  platform::writeStderr("relay parou: " + failure.message + "\n");
  return 1;
}

}  // namespace de
