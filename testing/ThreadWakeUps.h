#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvtesting {

// How many times the threads of this process with the given name (as the kernel keeps it, at most 15
// characters) have blocked and been woken again: the sum of their voluntary context switches. -1 when
// no such thread is alive.
inline long long wakeUpsOfThreadsNamed(const std::string& name) {
  long long total = -1;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string threadName;
    if (!std::getline(comm, threadName) || threadName != name) continue;
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total = (total < 0 ? 0 : total) + std::atoll(line.c_str() + 24);
      }
    }
  }
  return total;
}

// Whether threads of this process with the given name are alive and every one of them is asleep
// (blocked in a wait, state S).
inline bool threadsNamedAreAsleep(const std::string& name) {
  bool found = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string threadName;
    if (!std::getline(comm, threadName) || threadName != name) continue;
    std::ifstream status(it->path() / "status");
    bool asleep = false;
    for (std::string line; std::getline(status, line);) {
      // "State:\tS (sleeping)"
      if (line.rfind("State:", 0) == 0) {
        const auto letter = line.find_first_not_of(" \t", 6);
        asleep = letter != std::string::npos && line[letter] == 'S';
      }
    }
    if (!asleep) return false;
    found = true;
  }
  return found;
}

}  // namespace qvtesting
