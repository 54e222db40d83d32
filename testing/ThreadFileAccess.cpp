#include "testing/ThreadFileAccess.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace qvtesting {

bool obeyFilePermissionsOnThisThread() {
  if (::geteuid() != 0) return true;
  // Capabilities belong to each thread: capset on this thread's id leaves the others as they are.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    const unsigned bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
  }
  header.pid = static_cast<int>(::syscall(SYS_gettid));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace qvtesting
