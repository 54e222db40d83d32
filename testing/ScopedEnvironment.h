#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qvtesting {

// Sets and unsets environment variables of the process for a test and puts back what each held before
// it was first changed: at restore(), or when it goes.
class ScopedEnvironment {
 public:
  using Values = std::map<std::string, std::optional<std::string>>;

  ScopedEnvironment() = default;
  ~ScopedEnvironment() { restore(); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // Each variable to its value; nullopt unsets it. `values`: pairs of a name and an optional value (a
  // Values map, or a vector where the order matters).
  template <typename Pairs>
  void set(const Pairs& values) {
    for (const auto& [name, value] : values) {
      if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      }
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void restore() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  Values saved_;
};

}  // namespace qvtesting
