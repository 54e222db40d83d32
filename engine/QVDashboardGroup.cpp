/*
 * Keeps one dashboard group (name, emoji, color, expanded flag, module list) behind a single
 * mutex, and reads and writes lists of groups as a keyed archive. Name, emoji and module changes
 * emit signals and post QVModuleDidChangeNotification; color and expansion change silently. Every
 * module-list change goes through changeModules, which emits modulesDidChange before and after
 * with the old list. Adding or updating modules first points each at this group. Writing groups
 * may decode the result again under a check scope, in which restored groups skip updateModules, so
 * nothing is notified.
 */
#include "engine/QVDashboardGroup.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "engine/QVArchiveReading.h"
#include "engine/QVEmojiSource.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVNotifications.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/NotificationCenter.h"

// Lets the unarchiver build these three classes from the names stored in the archive.
void QVRegisterArchivedClasses(platform::ClassRegistry& registry) {
  registry.registerClass<QVDashboardGroup>(QVDashboardGroup::kClassName);
  registry.registerClass<QVDashboardModule>(QVDashboardModule::kClassName);
  registry.registerClass<QVDMUserOption>(QVDMUserOption::kClassName);
}

namespace {

void registerSharedClassesOnce() {
  static std::once_flag once;
  // call_once keeps registration to a single time even when archives are read from several threads
  // at once.
  std::call_once(once, [] { QVRegisterArchivedClasses(platform::ClassRegistry::shared()); });
}

}  // namespace

QVDashboardGroup::Pointer QVDashboardGroup::init() {
  auto group = std::make_shared<QVDashboardGroup>();
  // initWithCoder does not go through here, so a restored group gets neither a random emoji nor
  // the clear color unless the archive holds them.
  group->color_ = platform::Color::clearColor();
  group->emoji_ = QVEmojiSource::shared()->randomEmoji();
  return group;
}

QVDashboardGroup::Pointer QVDashboardGroup::groupWithName(std::optional<std::string> name) {
  auto group = init();
  group->setName(std::move(name));
  return group;
}

QVDashboardGroup::Pointer QVDashboardGroup::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto group = std::make_shared<QVDashboardGroup>();
  // Values of another kind than the key's read as absent.
  if (auto name = QVDecodeLeafString(coder, "name")) group->name_ = std::move(*name);
  if (auto emoji = QVDecodeLeafString(coder, "emoji")) group->emoji_ = std::move(*emoji);
  std::optional<double> expanded = QVDecodeLeafDouble(coder, "isExpanded");
  // A missing isExpanded reads as expanded; any non-zero number counts as true.
  group->isExpanded_ = expanded ? *expanded != 0 : true;
  platform::ArchiveObject color = QVDecodeLeafObject(coder, "color");
  if (color.asColor()) group->color_ = *color.asColor();

  Modules modules;
  platform::ArchiveObject stored = coder.decodeObjectForKey("modules");
  if (const auto* array = stored.asArray()) {
    for (const auto& item : *array) {
      auto module = item.asObjectOfClass<QVDashboardModule>();
      // Items that are not modules, or are invalid, are dropped silently.
      if (module && !module->isInvalid()) modules.push_back(std::move(module));
    }
  }
  // Charges the group's own memory for the kept modules, matching what encodeWithCoder counted for
  // the list it wrote.
  coder.chargeDecoderBytes(heldBytes(modules.size()));
  if (QVDashboardModule::ArchiveCheckScope::isActive()) {
    // Decoded for a check, to be thrown away: no one is told of it.
    std::lock_guard lock(group->mutex_);
    group->workingModules_ = std::move(modules);
    return group;
  }
  // updateModules needs shared_from_this, which works here because make_shared above owns the
  // group.
  group->updateModules(modules);
  return group;
}

std::uint64_t QVDashboardGroup::heldBytes(std::size_t modules) {
  // Each signal and the list are blocks of their own.
  return QVSharedObjectBytes<QVDashboardGroup>() +
         3 * (platform::Signal<>::heldBytesWhenUnconnected() + kQVAllocationBytes) +
         modules * sizeof(QVDashboardModule::Pointer) + kQVAllocationBytes;
}

void QVDashboardGroup::encodeWithCoder(platform::KeyedArchiver& coder) const {
  std::optional<std::string> name, emoji;
  std::optional<platform::Color> color;
  bool expanded;
  Modules modules;
  {
    std::lock_guard lock(mutex_);
    name = name_;
    emoji = emoji_;
    color = color_;
    expanded = isExpanded_;
    modules = workingModules_;
  }
  coder.encodeObject(name, "name");
  // A missing emoji is written as an empty string, so it reads back as "" rather than none.
  coder.encodeObject(emoji.value_or(""), "emoji");
  coder.encodeObject(expanded, "isExpanded");
  coder.encodeObject(modules, "modules");
  // Written only when set; a restored group without the key keeps its default color.
  if (color) coder.encodeObject(*color, "color");
  coder.countDecoderBytes(heldBytes(modules.size()));
}

std::optional<std::vector<QVDashboardGroup::Pointer>> QVDashboardGroup::groupsWithArchiveData(
    const platform::Data& data, platform::Error* error) {
  std::vector<Pointer> groups;
  // Empty data gives an empty list, not an error.
  if (data.empty()) return groups;
  registerSharedClassesOnce();
  QVDashboardModule::ArchiveReadScope reading;
  platform::ArchiveObject root = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(
      data, error, platform::ClassRegistry::shared(), kMaximumArchiveBuiltBytes);
  const auto* array = root.asArray();
  if (!array) {
    // A nil root returns nullopt with the error as the unarchiver left it. Any other non-array
    // root sets code 4864.
    if (!root.isNil()) {
      platform::fail(error,
                     platform::Error::make("NSCocoaErrorDomain", 4864, "The groups archive is not an array"));
    }
    return std::nullopt;
  }
  for (const auto& item : *array) {
    // Items of other classes are skipped.
    if (auto group = item.asObjectOfClass<QVDashboardGroup>()) groups.push_back(std::move(group));
  }
  return groups;
}

namespace {
// Zero means no test bound, so kMaximumArchiveBuiltBytes applies.
std::atomic<std::uint64_t> gArchiveBoundForTesting{0};
}  // namespace

platform::Data QVDashboardGroup::archivedDataWithGroups(const std::vector<Pointer>& groups) {
  // Groups that their reader would refuse are not written. The archiver counts what the unarchiver
  // decodes against the same limit; what the groups' decoders copy besides is at most every value once
  // more as JSON. Only when that could pass the limit (long texts that many modules share) is the
  // archive read here as a start reads it, its packages left alone, to know.
  using Copies = platform::KeyedArchiver::ReaderCopies;
  const std::uint64_t testingBound = gArchiveBoundForTesting.load();
  const std::uint64_t bound = testingBound ? testingBound : kMaximumArchiveBuiltBytes;
  platform::KeyedArchiver archiver(bound, Copies::nothing);
  archiver.encodeObject(platform::ArchiveObject(groups), "root");
  platform::Data data = archiver.encodedData();
  // The smaller of what a property list of this size may build and the bound. Counting one extra
  // JSON copy of each value gives an upper estimate, so passing it means the reader will accept
  // the data.
  const std::uint64_t limit = std::min(platform::PropertyList::maximumBuiltBytesForSize(data.size()), bound);
  if (archiver.builtBytes(Copies::json) <= limit) return data;
  platform::Error error;
  // Under this scope initWithCoder skips updateModules, so the trial decode sends no signals or
  // notifications. Its groups are then dropped.
  QVDashboardModule::ArchiveCheckScope checking;
  if (!groupsWithArchiveData(data, &error))
    throw std::runtime_error("The groups cannot be written: their reader would refuse them: " +
                             error.description);
  return data;
}

void QVDashboardGroup::setArchiveBoundForTesting(std::uint64_t bytes) {
  gArchiveBoundForTesting.store(bytes);
}

std::optional<std::string> QVDashboardGroup::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void QVDashboardGroup::setName(std::optional<std::string> name) {
  {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  nameDidChange.emit();
  postDidChange();
}

std::optional<std::string> QVDashboardGroup::emoji() const {
  std::lock_guard lock(mutex_);
  return emoji_;
}

void QVDashboardGroup::setEmoji(std::optional<std::string> emoji) {
  {
    std::lock_guard lock(mutex_);
    emoji_ = std::move(emoji);
  }
  emojiDidChange.emit();
  postDidChange();
}

std::optional<platform::Color> QVDashboardGroup::color() const {
  std::lock_guard lock(mutex_);
  return color_;
}

// Unlike setName and setEmoji, this emits no signal and posts nothing.
void QVDashboardGroup::setColor(std::optional<platform::Color> color) {
  std::lock_guard lock(mutex_);
  color_ = color;
}

bool QVDashboardGroup::isExpanded() const {
  std::lock_guard lock(mutex_);
  return isExpanded_;
}

void QVDashboardGroup::setIsExpanded(bool expanded) {
  std::lock_guard lock(mutex_);
  isExpanded_ = expanded;
}

QVDashboardGroup::Modules QVDashboardGroup::modules() const {
  std::lock_guard lock(mutex_);
  return workingModules_;
}

QVDashboardGroup::Modules QVDashboardGroup::configuredModules() const {
  Modules configured;
  // Works on a snapshot, so modules are asked without the lock held.
  for (const auto& module : modules()) {
    if (module->hasAllRequiredFields()) configured.push_back(module);
  }
  return configured;
}

template <typename Change>
void QVDashboardGroup::changeModules(Change change) {
  // The old list is snapshotted first and handed to both emits: true before the change, false
  // after. The lock is released around the emits, so listeners may call back into the group.
  Modules old = modules();
  modulesDidChange.emit(true, old);
  {
    std::lock_guard lock(mutex_);
    change(workingModules_);
  }
  modulesDidChange.emit(false, old);
  postDidChange();
}

void QVDashboardGroup::addModule(const QVDashboardModule::Pointer& given, bool shouldCopy) {
  if (!given) return;
  // A copy that comes back null adds nothing.
  QVDashboardModule::Pointer module = shouldCopy ? given->copy() : given;
  if (!module) return;
  module->setGroup(shared_from_this());
  // A fully configured module is run before it joins the list and before modulesDidChange fires.
  if (module->hasAllRequiredFields()) QVEngineEnvironment::runModule(module);
  changeModules([&](Modules& modules) { modules.push_back(module); });
}

void QVDashboardGroup::removeModule(const QVDashboardModule::Pointer& module, bool removeFiles) {
  if (!module) return;
  // Detached before listeners hear of the change; moduleWillBeRemoved is called only when
  // removeFiles is set.
  module->setGroup(nullptr);
  if (removeFiles) module->moduleWillBeRemoved();
  // std::erase drops every entry equal to this pointer.
  changeModules([&](Modules& modules) { std::erase(modules, module); });
}

void QVDashboardGroup::removeModules(const Modules& modules) {
  // Each removal fires its own pair of signals and its own notification.
  for (const auto& module : modules) removeModule(module);
}

void QVDashboardGroup::updateModules(const Modules& given) {
  Modules modules;
  for (const auto& module : given) {
    // Null entries are dropped before the modules are attached.
    if (module) modules.push_back(module);
  }
  auto self = shared_from_this();
  for (const auto& module : modules) module->setGroup(self);
  changeModules([&](Modules& working) { working = modules; });
}

void QVDashboardGroup::willBeRemoved() { removeModules(modules()); }

void QVDashboardGroup::postDidChange() {
  // The object is null when no shared_ptr owns the group any longer.
  platform::NotificationCenter::defaultCenter().postNotificationName(QVModuleDidChangeNotification, this,
                                                                     weak_from_this().lock());
}

std::string QVDashboardGroup::description() const {
  auto name = this->name();
  return fmt::format("<QVDashboardGroup: {} name={}>", static_cast<const void*>(this),
                     name ? *name : "(null)");
}
