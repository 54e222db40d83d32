/*
 * Tracks network reachability by reading the kernel route table through a netlink reference and
 * reducing its flag bits to a two-valued status. TL_Reachability wraps any
 * TLReachabilityReference, which can be polled with flags() or scheduled so that a route monitor
 * thread calls tableChanged for each new table. A change in flags fires the reference's callback,
 * which hops to the main thread, where the owner posts a change notification. Starting, stopping
 * and teardown all run on the main thread, and the callbacks hold the owner only weakly, so work
 * that arrives after it is destroyed does nothing.
 */
#include "Telemetry/Internals/Util/TL_Reachability.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"

namespace Flags = platform::ReachabilityFlags;
using platform::NetlinkRouteTable;

namespace {

// Runs the work on the main thread: at once when called there (or when no main queue exists),
// else queued to it.
void onMainThread(std::function<void()> work) {
  // With no main queue there is nowhere to post, so the work runs on the calling thread instead.
  if (!platform::MainQueue::shared() || platform::MainQueue::isMainThread()) {
    work();
    return;
  }
  platform::postToMain(std::move(work));
}

}  // namespace

// ---- Netlink reference ----

TLNetlinkReachabilityReference::~TLNetlinkReachabilityReference() { unschedule(); }

// Copies the monitor pointer under the lock so the table is read without holding it. The monitor's
// current table is preferred, then a fresh read, and nullopt means neither was available.
std::optional<std::uint32_t> TLNetlinkReachabilityReference::flags() {
  std::shared_ptr<platform::NetlinkRouteMonitor> monitor;
  {
    std::lock_guard lock(mutex_);
    monitor = monitor_;
  }
  auto table = monitor ? monitor->currentTable() : std::nullopt;
  if (!table) table = platform::NetlinkRouteMonitor::readTable();
  if (!table) return std::nullopt;
  const std::uint32_t flags = table->reachabilityFlags(target_);
  std::lock_guard lock(mutex_);
  // Recording only while scheduled keeps known_ empty after unschedule. A poll that already saw
  // new flags also stops the next matching table from firing the callback a second time.
  if (monitor_) known_ = flags;
  return flags;
}

bool TLNetlinkReachabilityReference::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
  return true;
}

// Scheduling again while a monitor exists returns true and does nothing. If start fails, monitor_
// stays empty and the call returns false.
bool TLNetlinkReachabilityReference::schedule() {
  std::lock_guard lock(mutex_);
  if (monitor_) return true;
  auto monitor = platform::NetlinkRouteMonitor::make();
  // The monitor is stopped (and its thread joined) before this reference goes away.
  if (!monitor->start([this](const NetlinkRouteTable& table) { tableChanged(table); })) return false;
  monitor_ = std::move(monitor);
  return true;
}

// Clearing monitor_ under the lock makes a concurrent tableChanged return early. A second call
// finds no monitor and only clears known_.
void TLNetlinkReachabilityReference::unschedule() {
  std::shared_ptr<platform::NetlinkRouteMonitor> monitor;
  {
    std::lock_guard lock(mutex_);
    monitor = std::move(monitor_);
    known_.reset();
  }
  // Outside the lock: stopping waits for a table being handled, which takes the lock.
  if (monitor) monitor->stop();
}

// The first table after scheduling only records a baseline, because known_ is empty. For example,
// known 2 and table 3 fires the callback, and a second table 3 does not. The callback is copied
// and run outside the lock, so it may call flags(), which takes the same mutex.
void TLNetlinkReachabilityReference::tableChanged(const NetlinkRouteTable& table) {
  const std::uint32_t flags = table.reachabilityFlags(target_);
  Callback callback;
  {
    std::lock_guard lock(mutex_);
    if (!monitor_) return;
    const bool changed = known_ && *known_ != flags;
    known_ = flags;
    if (!changed) return;
    callback = callback_;
  }
  if (callback) callback();
}

// ---- Monitor ----

std::shared_ptr<TL_Reachability> TL_Reachability::reachabilityWithHostName(const std::string& hostName) {
  // The name is only checked for being empty; every non-empty name watches the Internet route
  // target.
  if (hostName.empty()) return nullptr;
  return reachabilityWithReference(
      std::make_shared<TLNetlinkReachabilityReference>(NetlinkRouteTable::Target::Internet));
}

std::shared_ptr<TL_Reachability> TL_Reachability::reachabilityWithAddress(const sockaddr* address) {
  if (!address) return nullptr;
  auto target = NetlinkRouteTable::Target::Internet;
  if (address->sa_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    // 169.254.0.0/16 is reached on the link itself.
    if ((ntohl(ipv4.sin_addr.s_addr) & 0xFFFF0000u) == 0xA9FE0000u)
      target = NetlinkRouteTable::Target::LinkLocal;
  } else if (address->sa_family != AF_INET6) {
    return nullptr;
  }
  return reachabilityWithReference(std::make_shared<TLNetlinkReachabilityReference>(target));
}

// The all-zero IPv4 address is not link-local, so this always yields the Internet target.
std::shared_ptr<TL_Reachability> TL_Reachability::reachabilityForInternetConnection() {
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zero));
}

std::shared_ptr<TL_Reachability> TL_Reachability::reachabilityWithReference(
    std::shared_ptr<TLReachabilityReference> reference) {
  if (!reference) return nullptr;
  // Owned by a shared_ptr from the start, because startNotifier and the callbacks rely on
  // weak_from_this.
  return std::shared_ptr<TL_Reachability>(new TL_Reachability(std::move(reference)));
}

TL_Reachability::~TL_Reachability() {
  // The reference is unscheduled and released on the main thread; this object does not wait.
  onMainThread([reference = std::move(reachabilityRef_)] { reference->unschedule(); });
}

// Captures a weak pointer, so a start still queued when this object is destroyed does nothing.
void TL_Reachability::startNotifier() {
  std::weak_ptr<TL_Reachability> weak = weak_from_this();
  onMainThread([weak] {
    if (auto self = weak.lock()) self->startOnMainThread();
  });
}

// The callback is registered before scheduling, so the first change after scheduling has somewhere
// to go. If either step fails, the method returns without posting anything.
void TL_Reachability::startOnMainThread() {
  QV_ASSERT_MAIN_THREAD();
  std::weak_ptr<TL_Reachability> weak = weak_from_this();
  // The callback holds the monitor weakly: a change still queued when the monitor is destroyed
  // finds nothing to post for.
  const bool registered = reachabilityRef_->setCallback([weak] {
    onMainThread([weak] {
      if (auto self = weak.lock()) self->postChanged();
    });
  });
  if (!registered || !reachabilityRef_->schedule()) return;
  // One notification right after scheduling lets observers read the starting status without
  // waiting for a change.
  postChanged();
}

// Only unschedules; the callback stays set, and the next startNotifier replaces it.
void TL_Reachability::stopNotifier() {
  std::weak_ptr<TL_Reachability> weak = weak_from_this();
  onMainThread([weak] {
    if (auto self = weak.lock()) self->reachabilityRef_->unschedule();
  });
}

void TL_Reachability::postChanged() {
  auto self = shared_from_this();
  platform::NotificationCenter::defaultCenter().postNotificationName(
      kTLNetworkReachabilityChangedNotification, self.get(), self);
}

// Reachable alone gives TLReachable. Reachable with ConnectionRequired and OnTraffic gives
// TLReachable, but adding InterventionRequired to that gives TLNotReachable.
TLNetworkStatus TL_Reachability::networkStatusForFlags(std::uint32_t flags) {
  if (!(flags & Flags::kReachable)) return TLNotReachable;
  if (!(flags & Flags::kConnectionRequired)) return TLReachable;
  if ((flags & (Flags::kConnectionOnDemand | Flags::kConnectionOnTraffic)) &&
      !(flags & Flags::kInterventionRequired))
    return TLReachable;
  return TLNotReachable;
}

// When no table could be read, the flags are nullopt and the status counts as not reachable.
TLNetworkStatus TL_Reachability::currentReachabilityStatus() const {
  auto flags = reachabilityRef_->flags();
  return flags ? networkStatusForFlags(*flags) : TLNotReachable;
}

// False when the flags are unknown.
bool TL_Reachability::connectionRequired() const {
  auto flags = reachabilityRef_->flags();
  return flags && (*flags & Flags::kConnectionRequired);
}
