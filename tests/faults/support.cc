#include "faults/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "central/central_harness.h"

namespace faults {

bool longForm() {
  const char* v = std::getenv("DE_FAULTS_LONG");
  return v && std::string(v) == "1";
}

bool collecting() {
  const char* v = std::getenv("DE_FAULTS_ROWS");
  return v && *v;
}

namespace {

std::string cell(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '|') c = c == '|' ? '/' : ' ';
  }
  return s;
}

}  // namespace

row::row(std::string f, std::string p) : fault(std::move(f)), promise(std::move(p)) {}

row& row::add(const std::string& figure) {
  measured += (measured.empty() ? "" : "; ") + figure;
  return *this;
}

void row::skip(const std::string& reason) {
  skipped = true;
  add("skipped: " + reason);
}

row::~row() {
  const char* file = std::getenv("DE_FAULTS_ROWS");
  if (!file || !*file) return;
  std::string verdict = skipped ? "skip" : (::testing::Test::HasFailure() ? "fail" : "pass");
  std::ofstream out(file, std::ios::app);
  out << cell(fault) << '\t' << cell(promise) << '\t' << cell(measured) << '\t' << verdict << '\n';
}

procFigures figuresOf(pid_t pid) {
  procFigures f;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atoll(line.c_str() + 6);
  }
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name (which may hold spaces) start past ')'.
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    f.cpuTicks = utime + stime;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    f.fds++;
  }
  return f;
}

double ticksPerSecond() {
  return double(sysconf(_SC_CLK_TCK));
}

agentProcess::agentProcess(const std::string& config, const std::string& log) : log_(log) {
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      ::close(fd);
    }
    execl(DE_BINARY, DE_BINARY, "--config", config.c_str(), (char*)nullptr);
    _exit(127);
  }
}

agentProcess::~agentProcess() {
  stop();
}

bool agentProcess::alive() {
  if (ended_ || pid_ <= 0) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

std::string agentProcess::how() {
  if (alive()) return "running";
  if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
  return "exited with " + std::to_string(WEXITSTATUS(status_));
}

void agentProcess::stop() {
  if (!alive()) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  ended_ = true;
}

std::string agentProcess::log() const {
  return de::testing::readText(log_);
}

int agentProcess::count(const std::string& text) const {
  std::istringstream in(log());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

std::string agentConfig(const std::string& server, const std::string& state,
                        const std::string& glob, const std::string& token, double interval) {
  return "{\"server\":\"" + server + "\",\"interval\":" + fmt(interval, 3) + ",\"state\":\"" +
         state + "\",\"sources\":[{\"vendor\":\"wazuh\",\"path\":\"" + glob + "\",\"token\":\"" +
         token + "\",\"start\":\"begin\"}]}";
}

sensor::sensor(std::string path, int linesPerSecond) : path_(std::move(path)) {
  thread_ = std::thread([this, linesPerSecond] { run(linesPerSecond); });
}

sensor::~sensor() {
  stop();
}

void sensor::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string sensor::lineFor(int64_t seq) {
  return "{\"seq\":" + std::to_string(seq) + ",\"rule\":{\"level\":" + std::to_string(seq % 16) +
         "},\"pad\":\"ooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooo\"}";
}

std::string sensor::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

void sensor::setPath(const std::string& p) {
  std::lock_guard lk(mu_);
  path_ = p;
}

void sensor::locked(const std::function<void()>& fn) {
  std::lock_guard lk(mu_);
  fn();
}

static void appendTo(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

void sensor::holdPartial() {
  std::lock_guard lk(mu_);
  appendTo(path_, lineFor(next_++));
  holding_ = true;
}

void sensor::finishLine() {
  std::lock_guard lk(mu_);
  appendTo(path_, "\n");
  holding_ = false;
}

void sensor::run(int rate) {
  // Lines go out in small bursts every 10 ms, each burst one write.
  auto start = clock_type::now();
  int64_t due = 0;
  while (!stop_) {
    std::this_thread::sleep_for(10ms);
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    due = int64_t(secs * rate);
    std::lock_guard lk(mu_);
    if (holding_) continue;
    std::string burst;
    while (next_ < due) burst += lineFor(next_++) + "\n";
    if (!burst.empty()) appendTo(path_, burst);
  }
}

int64_t delivery::missingOf(int64_t written) const {
  int64_t n = 0;
  for (int64_t i = 0; i < written; i++) n += !seen.count(i);
  return n;
}

delivery deliveredTo(const std::string& db) {
  delivery d;
  for (auto& r : de::testing::query(db, "SELECT line FROM alerts")) {
    d.stored++;
    const std::string& line = r[0];
    int64_t seq = -1;
    if (line.rfind("{\"seq\":", 0) == 0) seq = std::atoll(line.c_str() + 7);
    if (seq < 0 || line != sensor::lineFor(seq)) {
      d.foreign++;
      continue;
    }
    d.seen[seq]++;
  }
  return d;
}

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& fn) {
  auto until = clock_type::now() + limit;
  while (clock_type::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return fn();
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace faults
