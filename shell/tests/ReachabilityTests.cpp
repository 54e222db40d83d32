/*
 * Tests the Reachability wrapper: how flags read as reachable and as text, how a change runs the
 * blocks and posts the notification, which addresses the constructors take, how starting twice and
 * stopping affect its lifetime, and, end to end, a default route added and removed in a network
 * namespace of the test's own. NotificationRecorder keeps, for each notification, what its object
 * answered and whether it arrived on the main thread; runUntil waits until a condition holds, so
 * notifications queued for the main thread can reach the recorder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Telemetry/tests/TelemetryTestSupport.h"
#include "engine/QVRunNotifications.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "shell/Reachability.h"
#include "testing/Sandbox.h"

namespace Flags = platform::ReachabilityFlags;

namespace {

// Counts "kReachabilityChangedNotification" and keeps what its object answered.
class NotificationRecorder {
 public:
  // The vectors are declared before token_ and so are built before the observer is registered;
  // token_ is destroyed first, ending the observation before the vectors go.
  NotificationRecorder()
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            QVReachabilityChangedNotification, nullptr, [this](const platform::Notification& notification) {
              // When the object is not a QVNetworkReachability this is null and the answer is
              // recorded as false.
              auto monitor = notification.objectAs<QVNetworkReachability>();
              answers.push_back(monitor && monitor->isReachable());
              onMainThread.push_back(platform::MainQueue::isMainThread());
            })) {}
  std::vector<bool> answers;
  std::vector<bool> onMainThread;

 private:
  platform::ObserverToken token_;
};

using ReachabilityTest = qvtesting::SandboxTest;

}  // namespace

// The rows show the rule: reachable with connection-required alone counts, but with a transient
// connection as well it does not; without kReachable nothing counts.
TEST_F(ReachabilityTest, FlagsReadAsTheRunQueuesExpect) {
  struct Case {
    std::uint32_t flags;
    bool reachable;
    const char* text;
  } cases[] = {
      {0, false, "X- -------"},
      {Flags::kReachable, true, "XR -------"},
      {Flags::kReachable | Flags::kConnectionRequired, true, "XR c------"},
      {Flags::kReachable | Flags::kTransientConnection, true, "XR -t-----"},
      {Flags::kReachable | Flags::kTransientConnection | Flags::kConnectionRequired, false, "XR ct-----"},
      {Flags::kConnectionRequired | Flags::kInterventionRequired, false, "X- c-i----"},
      {Flags::kReachable | Flags::kIsLocalAddress | Flags::kIsDirect | Flags::kConnectionOnTraffic |
           Flags::kConnectionOnDemand,
       true, "XR ---CDld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Reachability::isReachableWithFlags(c.flags), c.reachable);
    EXPECT_EQ(Reachability::flagsDescription(c.flags), c.text);
  }
}

TEST_F(ReachabilityTest, ChangeRunsTheBlocksThenPostsOnTheMainThread) {
  NotificationRecorder recorder;
  auto reachability = Reachability::reachabilityWithHostname("example.org");
  std::vector<std::string> calls;
  // Without blocks a change only posts the notification.
  reachability->reachabilityChanged(Flags::kReachable);
  reachability->setReachableBlock([&](const Reachability::Pointer&) { calls.push_back("reachable"); });
  reachability->setUnreachableBlock([&](const Reachability::Pointer&) { calls.push_back("unreachable"); });
  reachability->setReachabilityBlock(
      [&](const Reachability::Pointer&, std::uint32_t flags) { calls.push_back(std::to_string(flags)); });
  // Changes arrive on the monitor's thread.
  std::thread([&] {
    reachability->reachabilityChanged(0);
    reachability->reachabilityChanged(Flags::kReachable | Flags::kTransientConnection);
  }).join();
  // Each change runs the reachable or unreachable block before the reachability block; kReachable
  // | kTransientConnection prints as 3. The blocks ran on the worker thread before join returned.
  EXPECT_EQ(calls, (std::vector<std::string>{"unreachable", "0", "reachable", "3"}));
  ASSERT_TRUE(runUntil([&] { return recorder.answers.size() == 3; }));
  // The two changes made on the worker thread are still posted on the main thread.
  EXPECT_EQ(recorder.onMainThread, (std::vector<bool>{true, true, true}));
}

TEST_F(ReachabilityTest, ConstructorsPickTheirTarget) {
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  EXPECT_NE(Reachability::reachabilityForInternetConnection(), nullptr);
  EXPECT_NE(Reachability::reachabilityForLocalWiFi(), nullptr);
  EXPECT_NE(Reachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&ipv6)), nullptr);
  // AF_UNIX and a null address both give no object, while AF_INET6 is taken.
  EXPECT_EQ(Reachability::reachabilityWithAddress(&unknown), nullptr);
  EXPECT_EQ(Reachability::reachabilityWithAddress(nullptr), nullptr);
  // Unstarted, the flags are read from the kernel at each call.
  auto internet = Reachability::reachabilityForInternetConnection();
  // Reachable is reported as ReachableViaWiFi here, and WWAN is never reported.
  EXPECT_EQ(internet->isReachable(), internet->currentReachabilityStatus() == Reachability::ReachableViaWiFi);
  EXPECT_FALSE(internet->isReachableViaWWAN());
  EXPECT_NE(internet->description().find("<Reachability: 0x"), std::string::npos);
}

TEST_F(ReachabilityTest, StartingTwiceKeepsOneMonitor) {
  auto reachability = Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(reachability->startNotifier());
  // A second start succeeds without starting a second monitor.
  EXPECT_TRUE(reachability->startNotifier());
  ASSERT_TRUE(runUntil([&] { return reachability->isFollowing(); }));
  // While started it keeps itself alive; stopping lets it go.
  std::weak_ptr<Reachability> weak = reachability;
  reachability.reset();
  EXPECT_FALSE(weak.expired());
  weak.lock()->stopNotifier();
  EXPECT_TRUE(weak.expired());
}

namespace {

// Moves the calling thread into a fresh network namespace (with only its loopback link, down) for
// the length of a test, and back afterwards. Needs the administrator's rights.
class NetworkNamespace {
 public:
  NetworkNamespace() {
    // The descriptor of the current namespace is kept so that the destructor can return to it with
    // setns.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // unshare fails without the administrator's rights; entered_ then stays false and nothing is
    // undone.
    if (original_ >= 0 && ::unshare(CLONE_NEWNET) == 0) entered_ = true;
  }
  ~NetworkNamespace() {
    if (entered_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0);
    }
    if (original_ >= 0) ::close(original_);
  }
  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// std::system returns the wait status, so a nonzero exit or a death by signal both count as
// failure.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

constexpr const char* kInsideNamespace = "QV_REACHABILITY_IN_NAMESPACE";

}  // namespace

// In a network namespace of the test's own: as root this thread's, else the whole test program's again
// under `unshare -rn` (a user namespace of its own, in which it may make one).
TEST_F(ReachabilityTest, DefaultRouteComingAndGoingIsNotified) {
  NetworkNamespace space;
  if (!space.entered()) {
    // The variable marks the re-run child, so a child that still cannot enter a namespace skips
    // instead of starting another child.
    if (std::getenv(kInsideNamespace) || !run("unshare -rn true"))
      GTEST_SKIP() << "no network namespace can be made here (neither as root nor with unshare -rn)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string output;
    // Re-runs only this test, in the same executable, under unshare -rn with the marker variable
    // set.
    const int status = tltesting::runCapturing(
        std::string(kInsideNamespace) + "=1 unshare -rn '" + platform::Bundle::executablePath().string() +
            "' --gtest_filter=" + info->test_suite_name() + "." + info->name(),
        &output);
    // A skip inside the child is reported as a skip here, not as a pass.
    if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
    return;
  }
  // A dummy link where the kernel has them; else one end of a pair of virtual links.
  if (!run("ip link add qvtest0 type dummy") && !run("ip link add qvtest0 type veth peer name qvtest1")) {
    GTEST_SKIP() << "no virtual link can be made here";
  }
  // The result is ignored: after a dummy link there is no qvtest1.
  run("ip link set qvtest1 up");
  ASSERT_TRUE(run("ip link set qvtest0 up"));
  ASSERT_TRUE(run("ip addr add 10.77.0.2/24 dev qvtest0"));

  NotificationRecorder recorder;
  auto reachability = Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(reachability->startNotifier());
  ASSERT_TRUE(runUntil([&] { return reachability->isFollowing(); }));
  // With no default route yet the monitor reads the connection as absent.
  EXPECT_FALSE(reachability->isReachable());
  EXPECT_EQ(reachability->currentReachabilityString(), "No Connection");

  // Adding the default route must bring exactly one notification, answering reachable.
  ASSERT_TRUE(run("ip route add default via 10.77.0.1"));
  ASSERT_TRUE(runUntil([&] { return recorder.answers.size() == 1; }));
  EXPECT_TRUE(recorder.answers.back());
  EXPECT_EQ(reachability->currentReachabilityString(), "WiFi");

  ASSERT_TRUE(run("ip route del default"));
  ASSERT_TRUE(runUntil([&] { return recorder.answers.size() == 2; }));
  EXPECT_FALSE(recorder.answers.back());

  // The link going down takes its routes along, whatever the kernel announces of them.
  ASSERT_TRUE(run("ip route add default via 10.77.0.1"));
  ASSERT_TRUE(runUntil([&] { return recorder.answers.size() == 3; }));
  ASSERT_TRUE(run("ip link set qvtest0 down"));
  // Only the link is taken down, with no route deleted, yet a fourth notification answers
  // unreachable.
  ASSERT_TRUE(runUntil([&] { return recorder.answers.size() == 4; }));
  EXPECT_FALSE(recorder.answers.back());
  EXPECT_EQ(recorder.answers, (std::vector<bool>{true, false, true, false}));
  // Stops following before return; the namespace is left afterwards, in space's destructor, since
  // space was declared first.
  reachability->stopNotifier();
}
