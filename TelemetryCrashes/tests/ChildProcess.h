#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace crtesting {

struct ChildResult {
  int status = -1;     // as waitpid gives it
  std::string output;  // standard output and error
  bool signalled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs this test program again as a child, only the given test, with extra environment variables;
// its output goes to a file in `folder`.
// `idle` runs while the child runs (the caller's main queue, for instance). With `blocked`, the child
// starts with those signals blocked, as a launcher may start a program. A `launcher` (a program and its
// first arguments) starts the child in its place, given the child's command line after its own.
inline ChildResult runTestChild(const std::string& test,
                                const std::map<std::string, std::string>& environment,
                                const std::filesystem::path& folder,
                                const std::vector<std::string>& extra = {},
                                const std::function<void()>& idle = {}, const sigset_t* blocked = nullptr,
                                const std::vector<std::string>& launcher = {}) {
  static int counter = 0;
  const std::filesystem::path outputPath = folder / ("child-" + std::to_string(++counter) + ".out");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = launcher;
  args.push_back(launcher.empty() ? "/proc/self/exe" : self);
  args.push_back("--gtest_filter=" + test);
  args.push_back("--gtest_catch_exceptions=0");
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (environment.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (blocked != nullptr) {
    posix_spawnattr_setsigmask(&attributes, blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = 0;
  ChildResult result;
  const std::string program = launcher.empty() ? self : launcher.front();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return result;
  for (;;) {
    const pid_t done = waitpid(pid, &result.status, idle ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) idle();
  }
  std::ifstream in(outputPath);
  result.output.assign(std::istreambuf_iterator<char>(in), {});
  return result;
}

}  // namespace crtesting
