// What the fault programs share: the result row each fault writes for
// scripts/faults.sh, the agent as a child process with its /proc figures, a
// sensor that appends numbered alert lines, and the count of what the
// reference server stored.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faults {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// True when scripts/faults.sh asked for the long forms (DE_FAULTS_LONG=1).
bool longForm();

// Skips the test unless it runs under scripts/faults.sh, which collects the
// rows (DE_FAULTS_ROWS names the file). Under plain ctest the faults would
// run twice, once there and once here.
#define FAULTS_ONLY_UNDER_SCRIPT() \
  if (!faults::collecting()) GTEST_SKIP() << "run through scripts/faults.sh"
bool collecting();

// One line of the table: which fault, what the agent or relay promises, what
// was measured. The verdict is the test's own: pass when no check failed.
// Written when the object goes out of scope, so a check that ends the test
// early still leaves its row.
struct row {
  std::string fault, promise, measured;
  row(std::string fault, std::string promise);
  ~row();
  row& add(const std::string& figure);  // appends "; figure"
  void skip(const std::string& reason);
  bool skipped = false;
};

// Figures of a running process from /proc.
struct procFigures {
  int64_t rssKiB = 0;
  int64_t cpuTicks = 0;  // user + system, in clock ticks
  int fds = 0;
};
procFigures figuresOf(pid_t pid);
double ticksPerSecond();

// The agent under test: the built program with a configuration file, its
// standard output and error in a log file.
class agentProcess {
 public:
  agentProcess(const std::string& config, const std::string& log);
  ~agentProcess();
  pid_t pid() const { return pid_; }
  bool alive();
  // The exit status or signal when it ended ("running" otherwise).
  std::string how();
  void stop();
  std::string log() const;
  // Log lines that contain text.
  int count(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::string log_;
};

// Configuration text for one source reading glob, against server.
std::string agentConfig(const std::string& server, const std::string& state,
                        const std::string& glob, const std::string& token, double interval);

// The sensor: appends numbered JSON lines to a file, at a rate, from its own
// thread. The file it writes to can be changed underneath it (rotation) by
// the test through `locked`.
class sensor {
 public:
  sensor(std::string path, int linesPerSecond);
  ~sensor();
  void stop();
  int64_t written() const { return next_.load(); }
  // Runs fn while no line is being written (for rotations done "by the sensor").
  void locked(const std::function<void()>& fn);
  // Writes one line without its line feed and holds the file there until
  // finishLine.
  void holdPartial();
  void finishLine();
  std::string path() const;
  void setPath(const std::string& p);
  static std::string lineFor(int64_t seq);

 private:
  void run(int rate);
  mutable std::mutex mu_;
  std::string path_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stop_{false};
  bool holding_ = false;
  std::thread thread_;
};

// How many times each sequence number reached the server's alerts table, and
// whether any stored line was not one the sensor wrote whole.
struct delivery {
  std::map<int64_t, int> seen;
  int64_t stored = 0;   // rows
  int64_t foreign = 0;  // rows that are not a whole sensor line
  int64_t missingOf(int64_t written) const;
  int64_t duplicates() const { return stored - foreign - int64_t(seen.size()); }
};
delivery deliveredTo(const std::string& db);

// Polls fn every 100 ms until it is true or the time is up.
bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& fn);

std::string fmt(double v, int decimals = 1);
inline std::string mib(int64_t kib) {
  return fmt(double(kib) / 1024.0, 1) + " MiB";
}

}  // namespace faults
