// A scriptable front for the reference server on 127.0.0.1: the agent talks
// to it as to its central server, and the test decides from moment to moment
// what the central server looks like. Healthy, it hands every request to the
// real server and passes the reply back. Faulty, it refuses connections,
// answers 500, never answers, or lets the real server store the batch and
// then damages the reply on its way back (cut, undecodable gzip, 1 GiB long,
// one byte a second), or refuses every upload's key with 401.
//
// Enrollment reaches the real server honestly, so that a dropped key can be
// replaced, except while the front hands out hostile keys. Blocking sockets, one thread per
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faults {

enum class frontMode {
  healthy,
  refuse,     // nothing listens: connections are refused
  fail500,    // every request answered 500
  silent,     // requests read, never answered
  cutBody,    // stored, then the reply breaks off half-way through its body
  badGzip,    // stored, then a reply labelled gzip that does not inflate
  huge,       // stored, then the reply followed by 1 GiB of white space
  dribble,    // stored, then the reply sent one byte a second
  reject401,  // uploads answered 401 without reaching the server
  // uploads answered 401, and enrollments answered 200 with a key whose id no
  // request header can carry (70,000 bytes, or a line break and a field)
  hostileKeys,
};

class front {
 public:
  explicit front(int centralPort);
  ~front();
  front(const front&) = delete;
  front& operator=(const front&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(frontMode m);
  frontMode mode() const { return mode_.load(); }

  // Requests that arrived, by kind.
  int enrollments() const { return enrollments_.load(); }
  int uploads() const { return uploads_.load(); }
  // Enrollments answered with a hostile key, and requests that carried a
  // header named X-Injected (a key id's line break reaching the wire).
  int hostileKeysSent() const { return hostileKeys_.load(); }
  int injectedHeaders() const { return injected_.load(); }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }
  // Seconds from a request to the moment the agent gave up on it, for
  // requests left without an answer (silent) or answered a byte a second.
  std::vector<double> giveUps() const;
  // Bytes of the 1 GiB replies that went out before the agent hung up.
  int64_t hugeBytesSent() const { return hugeBytes_.load(); }

 private:
  void openListener();
  void closeListener();
  void acceptLoop();
  void serve(int fd);
  // Hands the request to the real server; its status and reply body.
  bool pass(const std::string& head, const std::string& body, int& status, std::string& reply);

  int centralPort_;
  int port_ = 0;
  std::atomic<int> listenFd_{-1};
  std::atomic<frontMode> mode_{frontMode::healthy};
  std::atomic<bool> stop_{false};
  std::atomic<int> enrollments_{0}, uploads_{0}, requests_{0}, connections_{0};
  std::atomic<int> hostileKeys_{0}, injected_{0};
  std::atomic<int64_t> hugeBytes_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> workers_;
  std::vector<int> open_;
  std::vector<double> giveUps_;
};

}  // namespace faults
