// The client's idle connections, oldest first: at most maxIdle of them, all
// origins together, each closed once it has been idle for idleTimeout. A
// helper thread of the pool's own closes those whose time is up, so that none
// lingers while the agent sleeps between cycles.
//
// take and keep are called from the client's one calling thread; the pool's
// mutex is shared only with its closing thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace de::http {

struct connection;

class idlePool {
 public:
  idlePool(size_t maxIdle, std::chrono::milliseconds idleTimeout);
  // Stops the closing thread and closes what is still idle.
  ~idlePool();
  idlePool(const idlePool&) = delete;
  idlePool& operator=(const idlePool&) = delete;

  // The newest idle connection to origin that is still open at the far end;
  // null when there is none. Those found closed are dropped on the way.
  std::unique_ptr<connection> take(const std::string& origin);
  // Sets c aside from now on, dropping the oldest beyond maxIdle.
  void keep(std::unique_ptr<connection> c);

 private:
  void closeIdleLoop();

  size_t maxIdle_;
  std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<connection>> idle_;
  bool stopping_ = false;
  std::thread closer_;  // last: starts once the fields above are set
};

}  // namespace de::http
