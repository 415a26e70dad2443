// The process facility against real programs: what reaches the child, what
// comes back, and that a deadline holds even when descendants keep the
// output pipe open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/platform/process.h"

namespace de::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

runResult sh(const std::string& script, runOptions opts = {}) {
  return runProgram("sh", {"-c", script}, opts);
}

double secondsSince(steady_clock::time_point t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

// True once the process is gone or left only as a zombie.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
      return true;
    usleep(10000);
  }
  return false;
}

// Sets PATH for one test and puts the old value back.
struct pathGuard {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit pathGuard(const std::string& path) { setenv("PATH", path.c_str(), 1); }
  ~pathGuard() { setenv("PATH", old.c_str(), 1); }
};

struct tempDir {
  fs::path path;
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "de-proc-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~tempDir() { fs::remove_all(path); }
  void script(const std::string& name, const std::string& body, fs::perms mode) const {
    std::ofstream(path / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path / name, mode);
  }
};

TEST(RunProgram, CapturesStdoutAloneOrBothStreamsInWriteOrder) {
  const std::string script = "echo one; echo two >&2; echo three; echo four >&2";
  runResult alone = sh(script);
  EXPECT_TRUE(alone.err.ok()) << alone.err.message;
  EXPECT_EQ(alone.output, "one\nthree\n");
  EXPECT_EQ(alone.exitCode, 0);

  runOptions merge;
  merge.mergeStderr = true;
  runResult both = sh(script, merge);
  EXPECT_TRUE(both.err.ok());
  EXPECT_EQ(both.output, "one\ntwo\nthree\nfour\n");
  EXPECT_FALSE(both.timedOut);
}

TEST(RunProgram, PassesArgumentsUnchangedWithoutAShell) {
  std::vector<std::string> args = {"[%s]\n", "two words", "", "$HOME", "a;b|c", "'q\"", "é\t\\"};
  runResult r = runProgram("printf", args, {});
  ASSERT_TRUE(r.err.ok()) << r.err.message;
  EXPECT_EQ(r.output, "[two words]\n[]\n[$HOME]\n[a;b|c]\n['q\"]\n[é\t\\]\n");
}

TEST(RunProgram, ReportsFailuresInTheUsualTexts) {
  struct {
    std::string script;
    std::string err;
    int exitCode;
  } cases[] = {
      {"exit 0", "", 0},
      {"exit 1", "exit status 1", 1},
      {"echo partial; exit 42", "exit status 42", 42},
      {"kill -9 $$", "signal: killed", -1},
      {"kill -TERM $$", "signal: terminated", -1},
  };
  for (const auto& c : cases) {
    runResult r = sh(c.script);
    EXPECT_EQ(r.err.failed, !c.err.empty()) << c.script;
    EXPECT_EQ(r.err.message, c.err) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
  }
  EXPECT_EQ(sh("echo partial; exit 42").output, "partial\n");
}

TEST(RunProgram, NamesAProgramThatIsNotThere) {
  runResult r = runProgram("de-no-such-program", {"x"}, {});
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.message, "exec: \"de-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.output, "");

  r = runProgram("./de-no-such-program", {}, {});
  EXPECT_EQ(r.err.message,
            "exec: \"./de-no-such-program\": stat ./de-no-such-program: no such file or directory");

  pathGuard empty("");
  r = runProgram("sh", {"-c", "true"}, {});
  EXPECT_EQ(r.err.message, "exec: \"sh\": executable file not found in $PATH");
}

TEST(LookPath, SkipsFoldersAndFilesThatCannotRunAndRefusesRelativeFolders) {
  tempDir a, b;
  fs::create_directory(a.path / "tool");                  // a folder by the name
  b.script("tool", "echo from-b", fs::perms::owner_all);  // the real one
  tempDir c;
  c.script("tool", "echo not-executable", fs::perms::owner_read | fs::perms::owner_write);

  std::string found;
  {
    pathGuard path(c.path.string() + ":" + a.path.string() + ":" + b.path.string());
    ASSERT_TRUE(lookPath("tool", found).ok());
    EXPECT_EQ(found, (b.path / "tool").string());
    EXPECT_EQ(runProgram("tool", {}, {}).output, "from-b\n");
  }

  // A relative PATH entry that would pick a file in the working folder.
  fs::path cwd = fs::current_path();
  fs::current_path(b.path);
  {
    pathGuard path(":/usr/bin:/bin");
    error err = lookPath("tool", found);
    EXPECT_EQ(err.message,
              "exec: \"tool\": cannot run executable found relative to current directory");
    EXPECT_EQ(found, "");
  }
  fs::current_path(cwd);
}

TEST(RunProgram, ChildGetsNoAgentDescriptorsAndAnEmptyStdin) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int high = fcntl(leaky, F_DUPFD, 50);  // not close-on-exec either
  ASSERT_GE(high, 50);

  // ls opens the listing itself as descriptor 3.
  runResult r = runProgram("ls", {"/proc/self/fd"}, {});
  ASSERT_TRUE(r.err.ok()) << r.err.message;
  std::istringstream names(r.output);
  std::string name;
  std::vector<std::string> seen;
  while (names >> name) seen.push_back(name);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3"})) << r.output;
  close(leaky);
  close(high);

  // stdin is the null device: cat ends at once instead of waiting on ours.
  r = runProgram("cat", {}, {});
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.output, "");
}

TEST(RunProgram, ChildStartsWithDefaultSignalHandling) {
  // An agent that ignores SIGPIPE must not hand that on: a pipeline in a
  // remediation would otherwise see EPIPE errors instead of ending quietly.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  runResult r = runProgram("grep", {"^SigIgn", "/proc/self/status"}, {});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.err.ok()) << r.err.message;
  ASSERT_EQ(r.output.rfind("SigIgn:\t", 0), 0u) << r.output;
  unsigned long long ignored = std::stoull(r.output.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.output;
}

TEST(RunProgram, OutputPastTheLimitIsDrainedAndDropped) {
  runOptions opts;
  opts.maxOutput = 1000;
  runResult r = runProgram("head", {"-c", "300000", "/dev/zero"}, opts);
  EXPECT_TRUE(r.err.ok()) << r.err.message;  // the writer was never blocked
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(RunProgramDeadline, KillsTheProgramAndKeepsWhatItPrinted) {
  runOptions opts;
  opts.mergeStderr = true;
  opts.timeoutMs = 300;
  auto start = steady_clock::now();
  runResult r = sh("echo started; sleep 30", opts);
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.err.message, "signal: killed");
  EXPECT_EQ(r.output, "started\n");
}

TEST(RunProgramDeadline, EndsDescendantsThatHoldThePipe) {
  runOptions opts;
  opts.timeoutMs = 300;
  auto start = steady_clock::now();
  // The shell ends at once; its background child keeps the pipe open.
  runResult r = sh("sleep 30 & echo $!", opts);
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.err.ok()) << r.err.message;  // the shell itself ended with 0
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended(grandchild));
}

TEST(RunProgramDeadline, ReturnsEvenWhenADescendantLeftTheGroup) {
  runOptions opts;
  opts.timeoutMs = 300;
  auto start = steady_clock::now();
  // setsid puts the sleeper beyond the group kill; only the read bound helps.
  runResult r = sh("setsid sleep 30 & echo $!; wait", opts);
  double took = secondsSince(start);
  pid_t escaped = std::atoi(r.output.c_str());
  if (escaped > 0) kill(escaped, SIGKILL);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.err.message, "signal: killed");
  EXPECT_GT(escaped, 0);
}

TEST(RunProgramDeadline, AQuickProgramIsNotTimedOut) {
  runOptions opts;
  opts.timeoutMs = 5000;
  runResult r = sh("echo fast", opts);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.output, "fast\n");
}

TEST(RunProgramDeadline, AProgramThatClosedItsOutputIsStillKilled) {
  runOptions opts;
  opts.timeoutMs = 300;
  auto start = steady_clock::now();
  runResult r = sh("exec >&- 2>&-; sleep 30", opts);
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.err.message, "signal: killed");
}

}  // namespace
}  // namespace de::platform
