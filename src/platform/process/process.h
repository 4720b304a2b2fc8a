// Process services: starting a child with exact argv and envp, waiting for it, signals, the own
// pid, environment and command line, the live thread count, and ending the process.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform::process {

struct SpawnOptions {
  std::string path;               // executable to run
  std::vector<std::string> argv;  // exactly the child's argv, argv[0] included
  std::vector<std::string> envp;  // exactly the child's environment, "NAME=value" each
  std::string cwd;                // empty: the caller's working directory
  // Descriptors the child keeps under the same numbers (every other one closed on exec stays
  // closed in the child).
  std::vector<int> inherit{};  // {}: a brace list that stops before it is no warning
  // Signals the child starts with blocked: one sent before it takes them waits for it.
  std::vector<int> blocked{};
};

// Starts a child with stdin, stdout and stderr on /dev/null. The child starts with every signal at
// its default action and none blocked but `blocked`, whatever the caller blocked or ignored.
boost::system::result<pid_t> Spawn(const SpawnOptions& options);

// Waits until the child has ended, without reaping it: its pid stays taken (a zombie) until Reap,
// so that a signal sent meanwhile can never reach a new process that reused the number.
boost::system::error_code WaitForExit(pid_t pid);
// Reaps an ended child; its exit status, or 128 + signal when a signal ended it.
boost::system::result<int> Reap(pid_t pid);
// WaitForExit and Reap in one.
boost::system::result<int> Wait(pid_t pid);

// kill(2); signal 0 probes whether the process exists and may be signalled.
boost::system::error_code SendSignal(pid_t pid, int signo);
pid_t OwnPid();

// The target of /proc/PID/exe: the executable a process runs. Fails for a process that is gone or
// belongs to someone we may not inspect.
boost::system::result<std::string> ExecutableOf(pid_t pid);

// Live threads of this process ("Threads:" of /proc/self/status); 0 when it cannot be read.
int ThreadCount();

// Null when the variable is unset.
std::optional<std::string> GetEnv(const char* name);

// The command line, kept by main before anything else runs.
void InitArgs(int argc, char** argv);
const std::vector<std::string>& Args();

// Flushes stdio and ends the process at once with `status`, running no destructors, so that
// threads still serving cannot touch objects torn down under them.
[[noreturn]] void Exit(int status);

}  // namespace tarvex::platform::process
