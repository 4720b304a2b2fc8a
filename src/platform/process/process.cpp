// Process services over posix_spawn, waitid, kill and /proc.
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace tarvex::platform::process {
namespace {

// Reads errno, so it has to run straight after the failed call, before another call can change it.
boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}
// For the posix_spawn family, which returns its error number instead of setting errno.
boost::system::error_code errorOf(int rc) {
  return boost::system::error_code(rc, boost::system::system_category());
}

// The pointers borrow the strings' own storage, so strings must outlive the result and stay
// unchanged. The closing null marks the end of the list for exec.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns the posix_spawn attribute objects for one call.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error number of the first step that failed. The child runs the file actions
  // in the order they are added here.
  int prepare(const std::string& cwd, const std::vector<int>& inherit,
              const std::vector<int>& blocked) {
    sigset_t mask, all;
    sigemptyset(&mask);
    for (int signo : blocked) sigaddset(&mask, signo);
    sigfillset(&all);
    // The caller blocks its control signals for its watcher thread; the child must not inherit
    // that, nor any ignored disposition (SIGPIPE, typically).
    if (int rc = posix_spawnattr_setsigmask(&attr, &mask)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all)) return rc;
    // Without these flags posix_spawn ignores both signal sets stored above.
    if (int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
      return rc;
    // These opens come before the inherit loop, so a 0, 1 or 2 listed in inherit already means
    // /dev/null by then.
    for (int fd : {0, 1, 2}) {
      int flags = fd == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", flags, 0)) return rc;
    }
    for (int fd : inherit) {
      // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
      if (int rc = posix_spawn_file_actions_adddup2(&actions, fd, fd)) return rc;
    }
    if (!cwd.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str())) return rc;
    }
    return 0;
  }
};

}  // namespace

boost::system::result<pid_t> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return errorOf(EINVAL);
  SpawnSetup setup;
  if (int rc = setup.prepare(options.cwd, options.inherit, options.blocked)) return errorOf(rc);
  // Both arrays point into options and must live until posix_spawn returns. The child's
  // environment is exactly options.envp; nothing of the caller's is added.
  auto argv = cStrings(options.argv);
  auto envp = cStrings(options.envp);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                       envp.data());
  if (rc != 0) return errorOf(rc);
  return pid;
}

boost::system::error_code WaitForExit(pid_t pid) {
  siginfo_t info;
  // WNOWAIT leaves the ended child a zombie: its pid cannot be reused and its status stays there
  // for Reap.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

boost::system::result<int> Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return lastError();
  }
  // Shell convention: a child killed by SIGKILL (9) gives 137, one that exits with 3 gives 3. An
  // exit status of 137 looks the same as the kill.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

boost::system::result<int> Wait(pid_t pid) {
  if (auto ec = WaitForExit(pid)) return ec;
  return Reap(pid);
}

boost::system::error_code SendSignal(pid_t pid, int signo) {
  if (kill(pid, signo) != 0) return lastError();
  return {};
}

pid_t OwnPid() { return getpid(); }

boost::system::result<std::string> ExecutableOf(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return lastError();
  // readlink cuts a long target without an error, so a completely filled buffer counts as too
  // long.
  if (static_cast<size_t>(n) == target.size()) return errorOf(ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  return target;
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  constexpr std::string_view kKey = "Threads:";
  while (std::getline(in, line)) {
    if (line.compare(0, kKey.size(), kKey) == 0) {
      // atoi skips the blanks after the key: "Threads:" followed by a tab and 12 gives 12.
      return std::atoi(line.c_str() + kKey.size());
    }
  }
  return 0;
}

// Tells an unset variable (nullopt) from one set to an empty string, and copies the value so that
// later environment changes do not touch it.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {
std::vector<std::string>& argsStore() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

// Replaces the stored strings without a lock, so it must not run beside readers of Args, which
// hands out a reference to the same vector.
void InitArgs(int argc, char** argv) { argsStore().assign(argv, argv + argc); }

const std::vector<std::string>& Args() { return argsStore(); }

void Exit(int status) {
  // _exit skips atexit handlers, static destructors and stdio's flush, so the C streams are
  // flushed by hand first.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tarvex::platform::process
