// A test program stops at the first failed thread check, and so does every process it starts (the
// assembled program, a child of its own test program), unless the test chose otherwise for that child:
// a broken thread rule fails the test run instead of a line in a log nobody reads. Compiled into each
// test program itself (qv_add_tests), like ShardEnvironment.cpp.
#include <cstdlib>

#include "platform/ThreadChecks.h"

namespace {

[[maybe_unused]] const bool kThreadChecksAbort = [] {
  ::setenv(platform::kThreadChecksVariable, "abort", 0);
  return true;
}();

}  // namespace
