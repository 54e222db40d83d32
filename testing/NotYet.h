#pragma once

#include <exception>
#include <functional>

namespace qvtesting {

// A wait's condition often reads what is not there yet: an entry the program has not listed, a file
// it is still writing, a window being laid out. Reading it may throw (a JSON value of the wrong kind,
// a file half written) where it will hold a moment later, so every wait of the test support reads a
// throw as "not yet" and goes on waiting. Only a wait that ends unmet asks the condition once more as
// it is: if it still throws, its exception ends the test and says why the wait failed.
inline std::function<bool()> throwsMeanNotYet(const std::function<bool()>& condition) {
  return [&condition] {
    try {
      return condition();
    } catch (const std::exception&) {
      return false;
    }
  };
}

// Runs `wait` (a loop that runs until its condition holds or its time runs out, and answers whether
// it held) over `condition` read with throwsMeanNotYet; an unmet wait answers a last reading of the
// condition itself.
template <typename Wait>
bool waitPatiently(const std::function<bool()>& condition, Wait&& wait) {
  if (wait(throwsMeanNotYet(condition))) return true;
  return condition();
}

}  // namespace qvtesting
