// POSIX process facility: posix_spawn into a new process group, one pipe for
// the captured output, and a deadline enforced by killing the whole group.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/common/text.h"
#include "agent/platform/process.h"
#include "agent/platform/process_start.h"

extern char** environ;

namespace de::platform {
namespace {

using clock = std::chrono::steady_clock;

// How long output is still read after the group was killed at the deadline.
// A process that left the group can hold the pipe open forever; this bounds
// the wait for it.
constexpr std::chrono::milliseconds kGrace{500};

// The system's text for an errno value, with the lowercase first letter the
// rest of the agent's messages use.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string execError(const std::string& program, const std::string& why) {
  return "exec: " + quote(program) + ": " + why;
}

// 0 when path names an executable file (not a folder), else an errno value.
int executable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

std::string signalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Spawn attributes and file actions, released on every path.
struct spawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  spawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

int startChild(const std::string& path, const std::vector<std::string>& argv, int out,
               bool mergeStderr, pid_t& pid) {
  spawnSetup s;
  // Its own process group, so that the deadline can end everything it
  // started; default signal handling and an empty mask, whatever the agent
  // ignores or blocks.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setpgroup(&s.attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);

  // The pipe is duplicated first: it may itself sit on 0, 1 or 2 when the
  // agent runs with those closed.
  posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  if (mergeStderr) {
    posix_spawn_file_actions_adddup2(&s.actions, out, 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that some library opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  return posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, cargv.data(), environ);
}

int msUntil(clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the child, killing its group at the deadline when it is still
// running then. Returns the wait status.
int reap(pid_t pid, bool hasDeadline, clock::time_point deadline, bool& killed) {
  int status = 0;
  if (hasDeadline && !killed) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0 && errno != EINTR) return 0;
      if (clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - clock::now()));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    killed = true;
  }
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

error lookPath(const std::string& program, std::string& path) {
  path.clear();
  if (program.find('/') != std::string::npos) {
    int err = executable(program);
    if (err != 0) {
      std::string why = errnoText(err);
      if (err == ENOENT || err == ENOTDIR) why = "stat " + program + ": " + why;
      return error::of(execError(program, why));
    }
    path = program;
    return {};
  }
  const char* env = std::getenv("PATH");
  std::string list = env ? env : "";
  size_t start = 0;
  while (!list.empty() && start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (executable(candidate) != 0) continue;
    if (dir[0] != '/') {
      return error::of(
          execError(program, "cannot run executable found relative to current directory"));
    }
    path = candidate;
    return {};
  }
  return error::of(execError(program, "executable file not found in $PATH"));
}

std::string invalidArgumentText() {
  return errnoText(EINVAL);
}

runResult runFound(const std::string& program, const std::string& path,
                   const std::vector<std::string>& args, const runOptions& opts) {
  runResult res;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.err = error::of("pipe: " + errnoText(errno));
    return res;
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  const bool hasDeadline = opts.timeoutMs > 0;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(opts.timeoutMs);

  pid_t pid = 0;
  int rc = startChild(path, argv, fds[1], opts.mergeStderr, pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    res.err = error::of("fork/exec " + path + ": " + errnoText(rc));
    return res;
  }

  // Read until the stream closes; at the deadline kill the group and give
  // the rest of the output a short grace to arrive.
  bool killed = false;
  clock::time_point stopAt{};
  char buf[64 * 1024];
  for (;;) {
    int waitMs = -1;
    if (hasDeadline) {
      if (!killed && clock::now() >= deadline) {
        kill(-pid, SIGKILL);
        killed = true;
        stopAt = clock::now() + kGrace;
      }
      if (killed && clock::now() >= stopAt) break;
      waitMs = msUntil(killed ? stopAt : deadline);
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, waitMs);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    size_t keep = static_cast<size_t>(got);
    if (opts.maxOutput > 0) {
      size_t room = opts.maxOutput > res.output.size() ? opts.maxOutput - res.output.size() : 0;
      keep = std::min(keep, room);
    }
    res.output.append(buf, keep);
  }
  close(fds[0]);

  int status = reap(pid, hasDeadline, deadline, killed);
  res.timedOut = hasDeadline && (killed || clock::now() >= deadline);
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.err = error::of("exit status " + std::to_string(res.exitCode));
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    res.err = error::of(text);
  }
  return res;
}

}  // namespace de::platform
