// Starting Tarvex through its launcher and ending its supervisor and workers by pid.
#include "support/supervised.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tarvex::test {

// Reads the kernel's list for the main thread of pid, so children forked by its other threads are
// not included.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::istringstream in(
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name sits in parentheses and may itself contain some, so the last one counts: in
  // "42 (a) b) S 1" the state S is two characters after it.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

Supervised::Supervised(const std::string& dir, const std::string& config_json) : dir_(dir) {
  // Must come before the launch: when the launcher exits, the orphaned supervisor is then handed
  // to this process, which is what lets the destructor wait for it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  RunResult launcher = Run(dir, config_json, {}, {}, std::chrono::seconds(10));
  if (!launcher.status || *launcher.status != 0) return;
  const std::string pid_file = dir + "/tarvex.pid";
  pid_t sup = 0;
  WaitUntil(
      [&] {
        // A pid file that is missing or still empty reads as 0, which keeps the poll going.
        sup = static_cast<pid_t>(std::atol(ReadFile(pid_file).c_str()));
        return sup > 0 && Alive(sup);
      },
      std::chrono::seconds(10));
  if (sup <= 0) return;
  supervisor_ = sup;
  WaitForNewWorker(0, std::chrono::seconds(10));
}

pid_t Supervised::Worker() {
  if (supervisor_ <= 0) return 0;
  for (pid_t w : ChildrenOf(supervisor_)) {
    if (!Alive(w)) continue;
    workers_.insert(w);
    return w;
  }
  return 0;
}

pid_t Supervised::WaitForNewWorker(pid_t old, std::chrono::milliseconds timeout) {
  pid_t found = 0;
  WaitUntil(
      [&] {
        found = Worker();
        return found != 0 && found != old;
      },
      timeout);
  // At a timeout the old worker may still be the one found; it is reported as 0.
  return found != old ? found : 0;
}

Supervised::~Supervised() {
  if (supervisor_ > 0) {
    // A stopped supervisor cannot start a replacement worker between the listing and its own
    // death. Killing the workers first could make it start new ones.
    kill(supervisor_, SIGSTOP);
    for (pid_t w : ChildrenOf(supervisor_)) workers_.insert(w);
    kill(supervisor_, SIGKILL);
  }
  for (pid_t w : workers_) kill(w, SIGKILL);
  if (supervisor_ > 0) waitpid(supervisor_, nullptr, 0);
  // Workers were re-parented to this process when their supervisor died: reap them (ECHILD for
  // one that was reaped already).
  for (pid_t w : workers_) waitpid(w, nullptr, 0);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace tarvex::test
