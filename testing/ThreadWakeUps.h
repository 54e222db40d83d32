#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvtesting {

// Calls `each` with the /proc folder of every thread of this process with the given name (as the
// kernel keeps it, at most 15 characters).
template <class Each>
void forEachThreadNamed(const std::string& name, Each&& each) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string threadName;
    if (std::getline(comm, threadName) && threadName == name) each(it->path());
  }
}

// How many times the threads of this process with the given name have blocked and been woken again:
// the sum of their voluntary context switches. -1 when no such thread is alive.
inline long long wakeUpsOfThreadsNamed(const std::string& name) {
  long long total = -1;
  forEachThreadNamed(name, [&](const std::filesystem::path& thread) {
    std::ifstream status(thread / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total = (total < 0 ? 0 : total) + std::atoll(line.c_str() + 24);
      }
    }
  });
  return total;
}

// Whether threads of this process with the given name are alive and every one of them is asleep
// (blocked in a wait, state S).
inline bool threadsNamedAreAsleep(const std::string& name) {
  bool found = false;
  bool allAsleep = true;
  forEachThreadNamed(name, [&](const std::filesystem::path& thread) {
    found = true;
    std::ifstream status(thread / "status");
    bool asleep = false;
    for (std::string line; std::getline(status, line);) {
      // "State:\tS (sleeping)"
      if (line.rfind("State:", 0) == 0) {
        const auto letter = line.find_first_not_of(" \t", 6);
        asleep = letter != std::string::npos && line[letter] == 'S';
      }
    }
    allAsleep = allAsleep && asleep;
  });
  return found && allAsleep;
}

}  // namespace qvtesting
