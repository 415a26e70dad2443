// The idle upstream connections (one budget for all threads' pools, and
// requests that wait a moment for a connection to come back) and the time
// limits the workers keep for their connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/relay/timed_queue.h"
#include "agent/relay/upstream.h"

using namespace de::relay;
namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

std::unique_ptr<upstreamConn> newConn(asio::io_context& ctx) {
  auto c = std::make_unique<upstreamConn>();
  c->plain.emplace(ctx);
  return c;
}

struct poolFixture {
  explicit poolFixture(asio::io_context& ctx, idleBudget& budget)
      : pool(ctx.get_executor(), budget, held) {}
  size_t held = 0;
  upstreamPool pool;
};

}  // namespace

TEST(RelayPool, OneBudgetForAllPools) {
  asio::io_context ctx;
  idleBudget budget;
  budget.limit = 3;
  poolFixture a(ctx, budget), b(ctx, budget), c(ctx, budget);

  std::vector<upstreamConn*> inA;
  for (int i = 0; i < 2; ++i) {
    auto conn = newConn(ctx);
    inA.push_back(conn.get());
    parkIdle(a.pool, std::move(conn));
  }
  auto first = newConn(ctx);
  upstreamConn* firstInB = first.get();
  parkIdle(b.pool, std::move(first));
  EXPECT_EQ(budget.used.load(), 3u);

  // Spent: a pool that holds some gives up its oldest for the newcomer...
  auto second = newConn(ctx);
  upstreamConn* secondInB = second.get();
  parkIdle(b.pool, std::move(second));
  ASSERT_EQ(b.pool.idle.size(), 1u);
  EXPECT_EQ(b.pool.idle.front().get(), secondInB);
  EXPECT_NE(b.pool.idle.front().get(), firstInB);
  // ...and one that holds none closes the newcomer.
  parkIdle(c.pool, newConn(ctx));
  EXPECT_TRUE(c.pool.idle.empty());
  EXPECT_EQ(budget.used.load(), 3u);

  // Taking one frees budget for any pool.
  auto taken = takeIdle(a.pool, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.get(), inA[1]);  // the most recently parked
  EXPECT_EQ(a.held, 1u);
  EXPECT_EQ(budget.used.load(), 2u);
  parkIdle(c.pool, newConn(ctx));
  EXPECT_EQ(c.pool.idle.size(), 1u);
  EXPECT_EQ(budget.used.load(), 3u);

  taken.reset();  // dropped while held: no longer counted
  EXPECT_EQ(a.held, 0u);
  drainPool(a.pool);
  drainPool(b.pool);
  drainPool(c.pool);
  EXPECT_EQ(budget.used.load(), 0u);
}

TEST(RelayPool, WaitingRequestGetsTheReturningConnection) {
  asio::io_context ctx;
  idleBudget budget;
  poolFixture f(ctx, budget);
  auto conn = newConn(ctx);
  checkOut(f.pool, *conn);
  upstreamConn* raw = conn.get();

  std::unique_ptr<upstreamConn> got;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        got = co_await awaitReturned(f.pool, std::chrono::seconds(10), false);
        done = true;
      },
      asio::detached);
  asio::steady_timer later(ctx, milliseconds(20));
  later.async_wait([&](boost::system::error_code) { parkIdle(f.pool, std::move(conn)); });

  auto start = steady_clock::now();
  ctx.run();
  ASSERT_TRUE(done);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(got.get(), raw);
  // Handed over, never idle: still held, and the budget untouched.
  EXPECT_EQ(f.held, 1u);
  EXPECT_TRUE(f.pool.idle.empty());
  EXPECT_EQ(budget.used.load(), 0u);
  EXPECT_TRUE(f.pool.waiters.empty());
}

TEST(RelayPool, WaitsOnlyWhileAConnectionCanComeBack) {
  asio::io_context ctx;
  idleBudget budget;
  poolFixture f(ctx, budget);
  std::vector<milliseconds> waited;
  auto wait = [&](milliseconds patience) {
    asio::co_spawn(
        ctx,
        [&, patience]() -> asio::awaitable<void> {
          auto start = steady_clock::now();
          auto got = co_await awaitReturned(f.pool, patience, false);
          EXPECT_FALSE(got);
          waited.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start));
        },
        asio::detached);
  };

  // Nothing out: no point waiting, however patient.
  wait(std::chrono::seconds(10));
  ctx.run();
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_LT(waited[0], milliseconds(1000));

  // One out: waiters wait for it, each up to its patience.
  auto conn = newConn(ctx);
  checkOut(f.pool, *conn);
  waited.clear();
  ctx.restart();
  wait(milliseconds(50));
  wait(milliseconds(80));
  ctx.run();
  ASSERT_EQ(waited.size(), 2u);
  EXPECT_GE(waited[0], milliseconds(50));
  EXPECT_GE(waited[1], milliseconds(80));
  EXPECT_TRUE(f.pool.waiters.empty());
}

TEST(RelayTimedQueue, CancelsWhatOutlivesTheLimitAndNothingElse) {
  asio::io_context ctx;
  timedQueue q(ctx, milliseconds(50));
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  auto pairUp = [&] {
    auto a = std::make_unique<asio::ip::tcp::socket>(ctx);
    a->connect(acc.local_endpoint());
    auto b = std::make_unique<asio::ip::tcp::socket>(acc.accept());
    return std::pair{std::move(a), std::move(b)};
  };
  auto [slow, slowPeer] = pairUp();
  auto [quick, quickPeer] = pairUp();

  timedEntry slowLimit, quickLimit;
  char b1, b2;
  boost::system::error_code slowEc, quickEc;
  steady_clock::time_point slowEnd;
  slow->async_read_some(asio::buffer(&b1, 1), [&](boost::system::error_code ec, size_t) {
    slowEc = ec;
    slowEnd = steady_clock::now();
  });
  quick->async_read_some(asio::buffer(&b2, 1), [&](boost::system::error_code ec, size_t) {
    quickEc = ec;
    quickLimit.unlink();  // answered in time: the limit stops
  });
  auto start = steady_clock::now();
  enqueue(q, slowLimit, *slow);
  enqueue(q, quickLimit, *quick);
  asio::write(*quickPeer, asio::buffer("x", 1));
  ctx.run_for(std::chrono::seconds(2));

  EXPECT_EQ(slowEc, asio::error::operation_aborted);
  EXPECT_TRUE(slowLimit.fired);
  EXPECT_GE(slowEnd - start, milliseconds(50));
  EXPECT_LT(slowEnd - start, std::chrono::seconds(1));
  EXPECT_FALSE(quickEc);
  EXPECT_FALSE(quickLimit.fired);
  EXPECT_TRUE(q.entries.empty());
}
