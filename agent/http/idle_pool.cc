#include "agent/http/idle_pool.h"

#include <iterator>

#include <boost/asio/error.hpp>

#include "agent/http/connection.h"

namespace de::http {

using steady = std::chrono::steady_clock;

idlePool::idlePool(size_t maxIdle, std::chrono::milliseconds idleTimeout)
    : maxIdle_(maxIdle), idleTimeout_(idleTimeout), closer_([this] { closeIdleLoop(); }) {}

idlePool::~idlePool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  closer_.join();
  idle_.clear();
}

void idlePool::closeIdleLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    auto now = steady::now();
    std::erase_if(idle_, [&](const std::unique_ptr<connection>& c) {
      return now - c->idleSince >= idleTimeout_;
    });
    // Nothing set aside after now can be due before now + the idle timeout,
    // so keep() never has to wake this thread: a wake-up per request would
    // cost two context switches on the upload path.
    auto next = idle_.empty() ? now + idleTimeout_ : idle_.front()->idleSince + idleTimeout_;
    wake_.wait_until(lk, next);
  }
}

std::unique_ptr<connection> idlePool::take(const std::string& origin) {
  for (;;) {
    std::unique_ptr<connection> c;
    {
      std::lock_guard lk(mu_);
      auto now = steady::now();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin && now - (*it)->idleSince < idleTimeout_) {
          c = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!c) return nullptr;
    // An idle connection has nothing to read: end of stream, an error or stray
    // bytes (a TLS close alert) mean the server is done with it.
    // The socket stays non-blocking from its dial on, so this costs one call.
    boost::system::error_code ec;
    char probe;
    c->lowest().socket().receive(boost::asio::buffer(&probe, 1),
                                 boost::asio::ip::tcp::socket::message_peek, ec);
    if (ec == boost::asio::error::would_block) return c;
  }
}

void idlePool::keep(std::unique_ptr<connection> c) {
  std::lock_guard lk(mu_);
  c->idleSince = steady::now();
  idle_.push_back(std::move(c));
  while (idle_.size() > maxIdle_) idle_.erase(idle_.begin());
}

}  // namespace de::http
