#pragma once

namespace qvtesting {

// Makes file permissions count for the calling thread: a process running as root passes over them,
// so the thread gives up its capabilities to override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
// CAP_FOWNER); other threads keep theirs. True when permissions now count for this thread. Meant for a
// thread of its own that ends afterwards: the capabilities are not given back.
bool obeyFilePermissionsOnThisThread();

}  // namespace qvtesting
