/*
 * Keeps settings as a property-list dictionary in memory, layered over registered defaults, and
 * saves the stored values to a file. Each change bumps `version_` and wakes a lazily started
 * writer thread, which waits `kWriteDelay` and then calls synchronize(). synchronize() snapshots
 * `values_` under `mutex_` and writes under `writeMutex_`, so writes never overlap. load() runs
 * once when a file store is made and sets `persistent_`, which decides whether anything is saved.
 * Observers sit in a registry that their Observation handles reach by weak_ptr, and are called
 * after setObject has released its locks.
 */
#include "platform/SettingsStore.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "platform/BundleInfo.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SaveFailure.h"
#include "platform/ThreadSignals.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// How long the writer waits after a change, so that a burst of changes is written once.
constexpr std::chrono::milliseconds kWriteDelay{100};

// The standard store is never destroyed: work still running on other threads while the process
// exits (a late network answer, a queued task) may read or change settings after static objects
// are gone. What it holds is written out at exit instead, by `gStandardFlush` below.
struct StandardStore {
  std::mutex mutex;
  std::shared_ptr<SettingsStore> store;
};

StandardStore& standardStore() {
  static auto* standard = new StandardStore;
  return *standard;
}

struct StandardFlushAtExit {
  // Runs during static destruction. It copies the pointer under the lock and synchronizes outside
  // it, so a store swapped out at the same moment stays alive for the write.
  ~StandardFlushAtExit() {
    std::shared_ptr<SettingsStore> store;
    {
      std::lock_guard lock(standardStore().mutex);
      store = standardStore().store;
    }
    if (store) store->synchronize();
  }
} gStandardFlush;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Observations

struct SettingsStore::Observation::Entry {
  std::string key;
  SettingsStore::Observer observer;
  // Cleared by invalidate(). setObject checks it, so an observer removed after setObject copied
  // the list is still skipped.
  std::atomic<bool> active{true};
};

struct SettingsStore::Observation::Registry {
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a std::string.
  std::map<std::string, std::vector<std::shared_ptr<Entry>>, std::less<>> byKey;
};

SettingsStore::Observation& SettingsStore::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // The registration this handle held is released before it takes over the other one.
    invalidate();
    registry_ = std::move(other.registry_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void SettingsStore::Observation::invalidate() {
  // A default-made or moved-from handle has no entry, so the destructor may always call this.
  if (!entry_) return;
  entry_->active = false;
  // Once the store and its registry are gone, the lock fails and only this handle's references are
  // dropped.
  if (auto registry = registry_.lock()) {
    std::lock_guard lock(registry->mutex);
    auto it = registry->byKey.find(entry_->key);
    if (it != registry->byKey.end()) {
      // Removed by pointer identity, and an emptied key is erased so `byKey` does not keep keys
      // nobody observes.
      std::erase(it->second, entry_);
      if (it->second.empty()) registry->byKey.erase(it);
    }
  }
  entry_.reset();
  registry_.reset();
}

// ---------------------------------------------------------------------------------------------
// Making stores

std::filesystem::path SettingsStore::standardPath() {
  return paths::configDirectory() / (std::string(bundleinfo::kIdentifier) + ".plist");
}

std::shared_ptr<SettingsStore> SettingsStore::standardUserDefaults() {
  auto& standard = standardStore();
  std::lock_guard lock(standard.mutex);
  // Made under the lock, so concurrent first callers share one store. After
  // setStandardUserDefaults(nullptr) the next call opens the file again.
  if (!standard.store) standard.store = storeWithPath(standardPath());
  return standard.store;
}

void SettingsStore::setStandardUserDefaults(std::shared_ptr<SettingsStore> store) {
  std::shared_ptr<SettingsStore> previous;
  {
    auto& standard = standardStore();
    std::lock_guard lock(standard.mutex);
    previous = std::exchange(standard.store, std::move(store));
  }
  // The previous store writes what it still holds as it goes, outside the lock.
}

std::shared_ptr<SettingsStore> SettingsStore::storeWithPath(const std::filesystem::path& path) {
  // The constructor is private, so make_shared cannot be used. The store is loaded before any
  // caller can see it.
  std::shared_ptr<SettingsStore> store(new SettingsStore(path));
  store->load();
  return store;
}

std::shared_ptr<SettingsStore> SettingsStore::inMemoryStore() {
  // With an empty path, scheduleWrite() and synchronize() return at once, and load() never runs.
  return std::shared_ptr<SettingsStore>(new SettingsStore(fs::path()));
}

SettingsStore::SettingsStore(std::filesystem::path path)
    : path_(std::move(path)), observers_(std::make_shared<Observation::Registry>()) {}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(mutex_);
    // Set under `mutex_` so the writer's wait predicate sees it. The join keeps the thread from
    // touching a destroyed store, and the synchronize() after it writes changes still inside the
    // write delay.
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  synchronize();
}

void SettingsStore::load() {
  // Set first: a missing file leaves it true, so the first write creates the file.
  persistent_ = true;
  // A save cut short leaves its temporary file beside the settings.
  files::removeAtomicWriteTemporaries(path_.parent_path(), path_.filename().string());
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and goes on to the read.
  if (!fs::exists(fs::symlink_status(path_, ec))) return;
  Error error;
  std::optional<PropertyList> root;
  if (auto bytes = files::readFile(path_, &error, kMaximumFileBytes)) {
    root = PropertyList::read(*bytes, &error);
    // A well-formed list whose root is an array or a scalar is handled like a damaged file.
    if (root && !root->asDictionary()) {
      root.reset();
      error =
          Error::make(kCocoaErrorDomain, kPropertyListReadCorruptError, "the top level is not a dictionary");
    }
  }
  if (root) {
    values_ = std::move(*root->asDictionary());
    return;
  }
  if (isUnreadableRatherThanDamaged(error)) {
    // Not damaged: readable by its owner, or once made smaller. It stays where it is, and nothing is
    // written over it.
    persistent_ = false;
    unreadable_ = error.description;
    log("Settings file {} cannot be read ({}); it is left as it is, and settings are not saved over it",
        path_.string(), error.description);
    return;
  }
  // Keep the damaged file for the user under a name of its own; writing over it would lose it.
  fs::path aside;
  // Takes the first free name. For example, when "settings.plist.corrupt" exists, the file goes to
  // "settings.plist.2.corrupt". If names up to ".1000.corrupt" are all taken, `aside` stays empty.
  for (int n = 1; n <= 1000; ++n) {
    fs::path candidate = n == 1 ? fs::path(path_.string() + ".corrupt")
                                : fs::path(fmt::format("{}.{}.corrupt", path_.string(), n));
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      aside = candidate;
      break;
    }
  }
  Error moveError;
  // After the move `persistent_` is still true and `values_` empty, so the next write creates a
  // fresh file.
  if (!aside.empty() && files::moveItem(path_, aside, &moveError)) {
    log("Settings file {} could not be read ({}); moved it to {} and started with empty settings",
        path_.string(), error.description, aside.string());
    return;
  }
  persistent_ = false;
  unreadable_ = error.description;
  log("Settings file {} could not be read ({}) nor moved aside ({}); settings will not be saved",
      path_.string(), error.description, aside.empty() ? "no free name" : moveError.description);
}

// ---------------------------------------------------------------------------------------------
// Reading

std::optional<PropertyList> SettingsStore::effectiveValue(std::string_view key) const {
  // A stored value hides the default. Removing it makes reads fall back to the default again.
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::optional<PropertyList> SettingsStore::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return effectiveValue(key);
}

void SettingsStore::registerDefaults(const PropertyList::Dictionary& defaults) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : defaults) defaults_.insert_or_assign(key, value);
}

PropertyList::Dictionary SettingsStore::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  // Defaults are copied first and stored values overlaid, so a stored value wins for a shared key.
  PropertyList::Dictionary out = defaults_;
  for (const auto& [key, value] : values_) out.insert_or_assign(key, value);
  return out;
}

std::optional<std::string> SettingsStore::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (auto s = value->asString()) return *s;
  if (auto i = value->asInteger()) return std::to_string(*i);
  if (auto b = value->asBoolean()) return *b ? "1" : "0";
  // fmt's default formatting of a double gives its shortest round-trip text; for example, 0.5
  // gives "0.5".
  if (auto r = value->asReal()) return fmt::format("{}", *r);
  return std::nullopt;
}

std::optional<PropertyList::Array> SettingsStore::arrayForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->asArray()) return std::nullopt;
  return *value->asArray();
}

std::optional<std::vector<std::string>> SettingsStore::stringArrayForKey(std::string_view key) const {
  auto array = arrayForKey(key);
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *array) {
    // One element that is not a string makes the whole answer nullopt, not a shorter list.
    if (!item.asString()) return std::nullopt;
    out.push_back(*item.asString());
  }
  return out;
}

std::optional<PropertyList::Dictionary> SettingsStore::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->asDictionary()) return std::nullopt;
  return *value->asDictionary();
}

std::optional<Data> SettingsStore::dataForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->asData()) return std::nullopt;
  return *value->asData();
}

bool SettingsStore::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return false;
  if (auto b = value->asBoolean()) return *b;
  if (auto i = value->asInteger()) return *i != 0;
  if (auto r = value->asReal()) return *r != 0.0;
  // The string goes through json::boolValue; text it gives no value for reads as false.
  if (auto s = value->asString()) return json::boolValue(nlohmann::json(*s)).value_or(false);
  return false;
}

std::int64_t SettingsStore::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return 0;
  if (auto b = value->asBoolean()) return *b ? 1 : 0;
  if (auto i = value->asInteger()) return *i;
  // Reals are converted by json::integerValue; when that gives nothing, the answer is 0.
  if (auto r = value->asReal()) return json::integerValue(nlohmann::json(*r)).value_or(0);
  if (auto s = value->asString()) return json::integerValue(nlohmann::json(*s)).value_or(0);
  return 0;
}

double SettingsStore::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return 0;
  if (auto b = value->asBoolean()) return *b ? 1 : 0;
  if (auto i = value->asInteger()) return static_cast<double>(*i);
  if (auto r = value->asReal()) return *r;
  if (auto s = value->asString()) return json::doubleValue(nlohmann::json(*s)).value_or(0);
  return 0;
}

float SettingsStore::floatForKey(std::string_view key) const {
  double value = doubleForKey(key);
  constexpr double kMax = std::numeric_limits<float>::max();
  // Converting an out-of-range double to float is undefined behaviour in C++, so such values
  // become ±infinity instead; for example, 1e39 gives +inf.
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// ---------------------------------------------------------------------------------------------
// Writing and observing

void SettingsStore::setObject(const std::optional<PropertyList>& value, std::string_view key) {
  std::optional<PropertyList> oldValue, newValue;
  {
    std::lock_guard lock(mutex_);
    // Both values are taken under the same lock as the change, so observers get what a read would
    // have returned at that moment. After a removal, the new value may be the default.
    oldValue = effectiveValue(key);
    if (value) {
      values_.insert_or_assign(std::string(key), *value);
    } else if (auto it = values_.find(key); it != values_.end()) {
      values_.erase(it);
    }
    newValue = effectiveValue(key);
    // Bumped even when nothing really changed (removing an absent key), so a write is still
    // scheduled.
    ++version_;
  }
  // Called after the lock is released, since scheduleWrite() takes `mutex_` itself.
  scheduleWrite();

  std::vector<std::shared_ptr<Observation::Entry>> entries;
  {
    std::lock_guard lock(observers_->mutex);
    // The list is copied under the registry lock and called without it, so an observer may add or
    // release observations, including its own.
    if (auto it = observers_->byKey.find(key); it != observers_->byKey.end()) entries = it->second;
  }
  const std::string keyText(key);
  for (const auto& entry : entries) {
    if (entry->active) entry->observer(keyText, oldValue, newValue);
  }
}

SettingsStore::Observation SettingsStore::addObserverForKey(std::string key, Observer observer) {
  auto entry = std::make_shared<Observation::Entry>();
  entry->key = key;
  entry->observer = std::move(observer);
  {
    std::lock_guard lock(observers_->mutex);
    // The store holds the entries strongly. The Observation gets only a weak pointer to the
    // registry, so it may outlive the store.
    observers_->byKey[key].push_back(entry);
  }
  return Observation(observers_, std::move(entry));
}

void SettingsStore::scheduleWrite() {
  // `path_` is const, so it is read before the lock.
  if (path_.empty()) return;
  std::lock_guard lock(mutex_);
  if (!persistent_ || stopping_) return;
  // The thread is started on the first change. It captures `this`, which is why the destructor
  // joins it.
  if (!writer_.joinable()) writer_ = startBackgroundThread("qv-settings", [this] { writerLoop(); });
  wake_.notify_all();
}

void SettingsStore::writerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Sleep until there is a change that has not been tried yet.
    wake_.wait(lock, [&] { return stopping_ || version_ != attemptedVersion_; });
    if (stopping_) return;
    // Let a burst of changes settle, then write them once.
    if (wake_.wait_for(lock, kWriteDelay, [&] { return stopping_; })) return;
    // synchronize() takes `mutex_` itself.
    lock.unlock();
    synchronize();
    lock.lock();
  }
}

void SettingsStore::setWillWriteHookForTesting(std::function<void()> hook) {
  // synchronize() runs the hook while holding `writeMutex_`, so setting it here cannot overlap a
  // call.
  std::lock_guard writing(writeMutex_);
  willWriteHook_ = std::move(hook);
}

bool SettingsStore::synchronize() {
  if (path_.empty()) return true;
  // The changes this call answers for: those made before it.
  std::uint64_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    // For example, if `version_` is 5 here and another thread makes it 6 during the write, the
    // snapshot covers at least 5, and the answer is true.
    wanted = version_;
  }
  // Taken before the snapshot, so snapshots are written in version order and an older one never
  // lands over a newer one.
  std::lock_guard writing(writeMutex_);
  PropertyList::Dictionary snapshot;
  std::uint64_t version = 0;
  {
    std::unique_lock lock(mutex_);
    if (!persistent_) {
      // Changes held back by a file that could not be read are told once.
      const bool tell = !unreadable_.empty() && !unreadableTold_ && wanted > writtenVersion_;
      unreadableTold_ = unreadableTold_ || tell;
      const std::string reason = unreadable_;
      lock.unlock();
      if (tell)
        SaveFailure::post(
            {SaveFailure::Store::settings, SaveFailure::Cause::unreadable, path_.string(), reason});
      return false;
    }
    // Another synchronize() (the writer thread or the destructor) wrote these changes while this
    // one waited for `writeMutex_`.
    if (writtenVersion_ >= wanted) return true;  // written meanwhile (by the writer thread)
    snapshot = values_;
    version = version_;
    attemptedVersion_ = version;
  }
  if (willWriteHook_) willWriteHook_();
  Error error;
  bool ok = false;
  // The cause stays `refused` when serializing fails or the result is too large. It becomes
  // `notWritten` once there are bytes that could not be put on disk.
  auto cause = SaveFailure::Cause::refused;
  auto bytes = PropertyList(std::move(snapshot)).write(PropertyList::Format::Binary, &error);
  if (bytes && bytes->size() > kMaximumFileBytes) {
    // Never a file that the next start would refuse: the last one written stays.
    error =
        Error::make(kPOSIXErrorDomain, EFBIG,
                    fmt::format("the settings would take {} bytes, more than the {} bytes a settings file "
                                "may hold",
                                bytes->size(), kMaximumFileBytes));
    bytes.reset();
  }
  if (bytes) {
    cause = SaveFailure::Cause::notWritten;
    ok = files::createDirectory(path_.parent_path(), &error) &&
         files::writeAtomically(path_, *bytes, &error, 0600);
  }
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    if (ok) {
      // The max keeps `writtenVersion_` from ever going backwards.
      writtenVersion_ = std::max(writtenVersion_, version);
      writeFailing_ = false;
    } else if (!writeFailing_) {
      // One line per run of failures; the next change tries again.
      writeFailing_ = true;
      tell = true;
      log("Could not write settings to {}: {}", path_.string(), error.description);
    }
    ok = ok && writtenVersion_ >= wanted;
  }
  // Posted after `mutex_` is released.
  if (tell) SaveFailure::post({SaveFailure::Store::settings, cause, path_.string(), error.description});
  return ok;
}

}  // namespace platform
