#include "engine/QVDashboardModule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "engine/NSString+NumericCompare.h"
#include "engine/NSString+QVPathConversions.h"
#include "engine/QVArchiveReading.h"
#include "engine/QVDashboardGroup.h"
#include "engine/QVEngineEnvironment.h"
#include "engine/QVJsonValues.h"
#include "engine/QVModuleLog.h"
#include "engine/QVNotifications.h"
#include "engine/RefreshIntervals.h"
#include "platform/Files.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UUID.h"

namespace fs = std::filesystem;

namespace {

// A manifest or the notification preferences larger than this are not read: real ones are a few
// kilobytes, and a package from outside must not make the program allocate without bound.
constexpr std::uint64_t kMaximumManifestBytes = 4u << 20;

// The name of the notification option whose value is a sound file path, stored in portable form.
constexpr const char* kSoundNameOption = "soundName";

// A text that can go on naming a file inside its folder: no "/", no NUL or other control character,
// not starting with ".". Stored ids (the bundle id of an installed package, a uid from the groups
// archive) are held to this rule only, so that they keep their logs and databases whatever invisible
// characters (bidirectional controls among them) they hold; a new package is held to the whole rule of
// platform::files::isPlainFileNamePart when it is installed.
bool isSafeFileNamePart(const std::string& text, bool allowLeadingDot) {
  if (!platform::files::isStoredFileNamePart(text)) return false;
  return allowLeadingDot || text.empty() || text.front() != '.';
}

// A uid restored from an archive must be usable as part of a file name.
bool isUsableUid(const std::string& uid) { return !uid.empty() && isSafeFileNamePart(uid, false); }

std::string orNull(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

// The options stored under the key: objects of the option class, anything else dropped.
std::optional<QVDashboardModule::Options> decodeOptions(platform::KeyedUnarchiver& coder,
                                                        std::string_view key) {
  platform::ArchiveObject stored = coder.decodeObjectForKey(key);
  const auto* array = stored.asArray();
  if (!array) return std::nullopt;
  QVDashboardModule::Options options;
  for (const auto& item : *array) {
    if (auto option = item.asObjectOfClass<QVDMUserOption>()) options.push_back(std::move(option));
  }
  return options;
}

// The archived refresh interval, stored at single precision, into `seconds`; false (and `seconds`
// untouched) when it is missing or no float can hold it.
bool decodeRefreshInterval(platform::KeyedUnarchiver& coder, double& seconds) {
  const std::optional<double> interval = QVDecodeLeafDouble(coder, "refreshInterval");
  if (!interval) return false;
  const double stored = *interval;
  if (!std::isfinite(stored) || std::fabs(stored) > std::numeric_limits<float>::max()) return false;
  seconds = static_cast<double>(static_cast<float>(stored));
  return true;
}

}  // namespace

const std::vector<std::string>& QVDashboardModule::requiredPackageKeys() {
  static const std::vector<std::string> keys = {"name", "author", "bundleID", "version", "description"};
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Making modules

QVDashboardModule::Pointer QVDashboardModule::moduleWithPath(const std::string& path) {
  auto module = std::make_shared<QVDashboardModule>();
  module->path_ = path;
  module->state_.lock()->uid = platform::makeUUIDString();
  if (!module->parseModule()) return nullptr;
  module->isUpdating_.store(true);
  const double minimum = module->minimumRefreshInterval();
  double interval = closestAvailableTimeIntervalWithInterval(module->defaultRefreshInterval(), true);
  if (minimum != kQVNoRefreshInterval && minimum > interval) interval = minimum;
  module->state_.lock()->refreshInterval = interval;
  return module;
}

namespace {

thread_local bool tCheckingArchive = false;
thread_local QVDashboardModule::ArchiveReadScope* tReadingArchive = nullptr;

}  // namespace

QVDashboardModule::ArchiveReadScope::ArchiveReadScope() : outer_(tReadingArchive) { tReadingArchive = this; }

QVDashboardModule::ArchiveReadScope::~ArchiveReadScope() { tReadingArchive = outer_; }

bool QVDashboardModule::ArchiveReadScope::claim(const std::string& uid) {
  return !tReadingArchive || tReadingArchive->uids_.insert(uid).second;
}

std::uint64_t QVDashboardModule::ArchiveReadScope::claimBytes(std::size_t uidLength) {
  // The set's node (its link, the text and its hash) in a block of its own, and its bucket.
  return 2 * sizeof(void*) + sizeof(std::string) + kQVAllocationBytes + sizeof(void*) +
         QVTextBytes(uidLength);
}

QVDashboardModule::ArchiveCheckScope::ArchiveCheckScope() : outer_(tCheckingArchive) {
  tCheckingArchive = true;
}

QVDashboardModule::ArchiveCheckScope::~ArchiveCheckScope() { tCheckingArchive = outer_; }

bool QVDashboardModule::ArchiveCheckScope::isActive() { return tCheckingArchive; }

QVDashboardModule::Pointer QVDashboardModule::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto module = std::make_shared<QVDashboardModule>();
  module->path_ = zk_importedPath(QVDecodeLeafString(coder, "path")).value_or("");
  // A uid that is missing or could not name the module's files is replaced, so that the module still
  // has an identity of its own and its files stay in their folders.
  std::optional<std::string> uid = QVDecodeLeafString(coder, "uid");
  // Decoded before the lock is taken: decoding makes the option values.
  State decoded;
  decoded.uid = uid && isUsableUid(*uid) ? *uid : platform::makeUUIDString();
  if (uid && decoded.uid != *uid) {
    platform::log("The stored uid \"{}\" cannot name a module's files: the module gets the uid {}",
                  platform::files::visibleText(*uid), decoded.uid);
  }
  if (!ArchiveReadScope::claim(decoded.uid)) {
    const std::string taken = std::exchange(decoded.uid, platform::makeUUIDString());
    platform::log("The stored uid \"{}\" is another module's too: the module gets the uid {}",
                  platform::files::visibleText(taken), decoded.uid);
    ArchiveReadScope::claim(decoded.uid);
  }
  // A uid made here rather than copied out of the archive is counted with the module.
  const std::uint64_t madeUid = uid && decoded.uid == *uid ? 0 : QVTextBytes(decoded.uid.size());
  decoded.name = QVDecodeLeafString(coder, "name");
  decoded.onClickURLString = QVDecodeLeafString(coder, "onClickURLString");
  const bool hasInterval = decodeRefreshInterval(coder, decoded.refreshInterval);
  decoded.userOptions = decodeOptions(coder, "userOptions");
  module->state_.set(std::move(decoded));
  module->isUpdating_.store(true);

  // The sound paths are brought home with the lock let go: the option values are called.
  std::optional<Options> notificationOptions = decodeOptions(coder, "notificationOptions");
  module->state_.lock()->notificationOptions = notificationOptions;
  if (notificationOptions) {
    for (const auto& option : *notificationOptions) {
      if (option->name() != kSoundNameOption || !option->value() ||
          option->value()->type() != QVDMOptionType::string) {
        continue;
      }
      option->value()->setStringValue(zk_importedPath(option->value()->stringValue()));
    }
  }

  if (tCheckingArchive) {
    // Counted as a start would count it once it has read its package, whose options are those stored.
    coder.chargeDecoderBytes(module->heldBytes(QVModuleLog::mostHeldBytesWhenEmpty()) + madeUid);
    return module;
  }
  const bool parsed = module->parseModule();
  const auto log = module->log();
  coder.chargeDecoderBytes(module->heldBytes(parsed && log ? log->heldBytesWhenEmpty() : 0) + madeUid);
  if (!parsed) {
    module->isInvalid_ = true;
  } else if (!hasInterval) {
    // An archive without a usable interval: the module runs at its package's own.
    const double minimum = module->minimumRefreshInterval();
    double packageInterval = closestAvailableTimeIntervalWithInterval(module->defaultRefreshInterval(), true);
    if (minimum != kQVNoRefreshInterval && minimum > packageInterval) packageInterval = minimum;
    module->state_.lock()->refreshInterval = packageInterval;
  }
  return module;
}

void QVDashboardModule::encodeWithCoder(platform::KeyedArchiver& coder) const {
  std::string uid;
  std::optional<std::string> name, onClick;
  double interval;
  std::optional<Options> userOptions, notificationOptions;
  {
    auto state = state_.lock();
    uid = state->uid;
    name = state->name;
    onClick = state->onClickURLString;
    interval = state->refreshInterval;
    userOptions = state->userOptions;
    notificationOptions = state->notificationOptions;
  }
  coder.encodeObject(uid, "uid");
  coder.encodeObject(
      path_.empty() ? platform::ArchiveObject() : platform::ArchiveObject(zk_exportablePath(path_)), "path");
  coder.encodeObject(name, "name");
  coder.encodeObject(onClick, "onClickURLString");
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  coder.encodeFloat(
      static_cast<float>(std::isnan(interval) ? 0.0 : std::clamp(interval, -kFloatMax, kFloatMax)),
      "refreshInterval");
  if (userOptions) coder.encodeObject(*userOptions, "userOptions");
  if (notificationOptions) {
    // Written from copies: the sound path goes in its portable form and without its long list of
    // choices, which is built anew when the module is read back; the live options stay untouched.
    Options copies;
    for (const auto& option : *notificationOptions) {
      auto copy = option->copy();
      copy->setUid(option->uid());
      if (copy->name() == kSoundNameOption && copy->value() &&
          copy->value()->type() == QVDMOptionType::string) {
        auto sound = copy->value()->stringValue();
        copy->value()->setOptions(nullptr);
        copy->value()->setStringValue(sound ? std::optional<std::string>(zk_exportablePath(*sound))
                                            : std::nullopt);
      }
      copies.push_back(std::move(copy));
    }
    coder.encodeObject(copies, "notificationOptions");
  }
  const auto log = this->log();
  coder.countDecoderBytes(heldBytes(log ? log->heldBytesWhenEmpty() : 0));
}

std::uint64_t QVDashboardModule::heldBytes(std::uint64_t logBytes) const {
  std::optional<Options> userOptions, notificationOptions;
  {
    auto state = state_.lock();
    userOptions = state->userOptions;
    notificationOptions = state->notificationOptions;
  }
  // Each signal and each list of options is a block of its own.
  std::uint64_t bytes = QVSharedObjectBytes<QVDashboardModule>() +
                        ArchiveReadScope::claimBytes(uid().size()) +
                        decltype(nameDidChange)::heldBytesWhenUnconnected() +
                        decltype(isUpdatingDidChange)::heldBytesWhenUnconnected() + 4 * kQVAllocationBytes +
                        QVTextBytes(path_.size()) + logBytes;
  for (const auto& option : userOptions.value_or(Options{})) bytes += option->heldBytes(false);
  for (const auto& option : notificationOptions.value_or(Options{})) {
    bytes += option->heldBytes(false);
    if (option->name() != kSoundNameOption || !option->value()) continue;
    if (auto sound = option->value()->archivedStringValue()) bytes += QVTextBytes(sound->size());
  }
  return bytes;
}

QVDashboardModule::Pointer QVDashboardModule::copy() const {
  auto module = std::make_shared<QVDashboardModule>();
  module->path_ = path_;
  State copied;
  {
    auto state = state_.lock();
    copied.onClickURLString = state->onClickURLString;
    copied.refreshInterval = state->refreshInterval;
  }
  copied.uid = platform::makeUUIDString();
  module->state_.set(std::move(copied));
  module->isUpdating_.store(true);
  module->setName(name());
  if (!module->parseModule()) return nullptr;
  return module;
}

QVDashboardModule::Pointer QVDashboardModule::copyWithUserOptions() const {
  auto module = copy();
  if (!module) return nullptr;
  Options copies;
  for (const auto& option : userOptions()) {
    auto copy = option->copy();
    copy->setUid(platform::makeUUIDString());
    if (copy->value() && copy->value()->type() == QVDMOptionType::string && copy->value()->isSecure()) {
      copy->value()->keepSecureText();
    }
    copies.push_back(std::move(copy));
  }
  module->setUserOptions(std::move(copies));
  module->isUpdating_.store(true);
  return module;
}

// ---------------------------------------------------------------------------------------------
// Reading the package

std::optional<std::string> QVDashboardModule::stringValueForKey(const std::string& key,
                                                                const nlohmann::json& dictionary) {
  auto text = QVJsonString(QVJsonMember(dictionary, key));
  if (!text) return std::nullopt;
  std::string trimmed = QVTrimmedString(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<double> QVDashboardModule::numberValueForKey(const std::string& key,
                                                           const nlohmann::json& dictionary) {
  const nlohmann::json* value = QVJsonMember(dictionary, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  return std::nullopt;
}

const QVDashboardModule::Package& QVDashboardModule::package() const {
  static const Package none;
  return package_ ? *package_ : none;
}

bool QVDashboardModule::parseModule() {
  std::error_code ec;
  if (path_.empty() || !fs::exists(path_, ec)) {
    platform::log("File doesn't exist at path: {}",
                  path_.empty() ? "(null)" : platform::files::visibleText(path_));
    return false;
  }
  auto read = std::make_shared<Package>();
  read->path = path_;
  read->bundle = platform::Bundle(path_);
  auto packagePath = read->bundle.pathForResource("package", "json");
  auto script = read->bundle.pathForResource("main", "js");
  if (!packagePath || !script) {
    platform::log("Missing required module files (package.json or main.js)");
    return false;
  }
  read->scriptPath = script->string();

  // A manifest comes from outside: read only when it is a regular file of a sane size, and opened so
  // that a pipe or a device in its place cannot hold the reader.
  platform::Error readError;
  auto bytes = platform::files::readSmallRegularFile(*packagePath, kMaximumManifestBytes, &readError);
  if (!bytes) {
    platform::log("Could not read the package file: {}", readError.description);
    return false;
  }
  if (bytes->empty()) {
    platform::log("Package file is empty");
    return false;
  }
  read->manifestText.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  bytes.reset();
  for (const char* extension : {"txt", "rtf", "rtfd", "html"}) {
    if (auto readme = read->bundle.pathForResource("README", extension)) {
      read->helpDocumentPath = readme->string();
      break;
    }
  }

  // The packages read, by folder, while a module holds them: a package read again as it was is not
  // parsed again, and its modules share it.
  static std::mutex cacheMutex;
  static std::unordered_map<std::string, std::weak_ptr<const Package>> cache;
  {
    std::lock_guard lock(cacheMutex);
    auto found = cache.find(path_);
    if (auto cached = found == cache.end() ? nullptr : found->second.lock();
        cached && cached->manifestText == read->manifestText && cached->scriptPath == read->scriptPath &&
        cached->helpDocumentPath == read->helpDocumentPath) {
      package_ = std::move(cached);
      return processPackageJSON();
    }
  }

  std::string parseError;
  auto root = QVParseJSON(read->manifestText, &parseError);
  if (!root) {
    platform::log("An error occurred while parsing the JSON.");
    platform::log("{}", parseError);
    return false;
  }
  if (!root->is_object() || root->empty()) {
    platform::log("Invalid Root Package Object Type. Exception dictionary got: {}", QVJsonClassName(&*root));
    return false;
  }
  if (!validateJSONDict(*root)) {
    platform::log("Missing required keys");
    return false;
  }
  // The bundle identifier names the module's log and database files inside their folders: one that
  // could name a file elsewhere (a "/", a NUL, a leading ".") or put a control character into file
  // names and log lines makes the package invalid. Invisible characters are refused only when a new
  // package is installed (QVDashboardModuleManager::installUserModuleAtPath): an installed package
  // keeps the files its modules have.
  if (auto identifier = stringValueForKey("bundleID", *root);
      identifier && !isSafeFileNamePart(*identifier, false)) {
    platform::log("Invalid bundleID: {}", platform::files::visibleText(*identifier));
    return false;
  }
  readManifest(*root, *read);
  read->manifest = std::make_shared<const nlohmann::json>(std::move(*root));
  {
    std::lock_guard lock(cacheMutex);
    std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
    cache.insert_or_assign(path_, read);
  }
  package_ = std::move(read);
  return processPackageJSON();
}

bool QVDashboardModule::validateJSONDict(const nlohmann::json& dictionary) const {
  for (const auto& key : requiredPackageKeys()) {
    const nlohmann::json* value = QVJsonMember(dictionary, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) {
      platform::log("Missing required key: {}", key);
      return false;
    }
  }
  return true;
}

void QVDashboardModule::readManifest(const nlohmann::json& dictionary, Package& package) {
  package.moduleName = stringValueForKey("name", dictionary);
  package.moduleDescription = stringValueForKey("description", dictionary);
  package.authorName = stringValueForKey("author", dictionary);
  package.bundleID = stringValueForKey("bundleID", dictionary);
  package.version = stringValueForKey("version", dictionary);
  package.website = stringValueForKey("website", dictionary);
  package.supportURL = stringValueForKey("supportURL", dictionary);
  package.category = stringValueForKey("category", dictionary);
  package.minAppVersion = stringValueForKey("minAppVersion", dictionary);
  package.defaultRefreshInterval =
      numberValueForKey("refreshInterval", dictionary).value_or(kQVNoRefreshInterval);
  package.minimumRefreshInterval = closestAvailableTimeIntervalWithInterval(
      numberValueForKey("minimumRefreshInterval", dictionary).value_or(kQVNoRefreshInterval), false);
  package.hasNotifications = QVJsonNumberBool(QVJsonMember(dictionary, "hasNotifications")).value_or(false);
}

bool QVDashboardModule::processPackageJSON() {
  const Package& package = *package_;
  canBeInstalled_ = !(package.minAppVersion &&
                      zk_compareNumeric(*package.minAppVersion, QVEngineEnvironment::appShortVersion()) > 0);
  {
    auto state = state_.lock();
    if (package.minimumRefreshInterval != kQVNoRefreshInterval &&
        package.minimumRefreshInterval > state->refreshInterval) {
      state->refreshInterval = package.minimumRefreshInterval;
    }
  }

  const nlohmann::json* definitions = QVJsonMember(*package.manifest, "user_options");
  auto userOptions = processOptionsArray(
      definitions ? std::shared_ptr<const nlohmann::json>(package.manifest, definitions) : nullptr, false);
  setUserOptions(std::move(userOptions));
  auto notificationOptions = notificationOptionsFromResource();
  setNotificationOptions(std::move(notificationOptions));

  auto log = QVModuleLog::logForModule(package.bundleID.value_or(""), uid());
  std::swap(state_.lock()->log, log);  // a log replaced is let go after the lock
  return true;
}

namespace {

// The notification preferences as parsed, kept while the resource's text stays the same: every module
// shares its definitions. Nullptr, the reason logged, when the text does not parse.
std::shared_ptr<const nlohmann::json> parsedNotificationPreferences(const std::string& path,
                                                                    std::string text) {
  static std::mutex mutex;
  static std::string parsedPath, parsedText;
  static std::shared_ptr<const nlohmann::json> parsed;
  {
    std::lock_guard lock(mutex);
    if (parsed && path == parsedPath && text == parsedText) return parsed;
  }
  std::string parseError;
  auto list = QVParseJSON(text, &parseError);
  if (!list) {
    platform::log("Could not read the notification preferences: {}", parseError);
    return nullptr;
  }
  auto shared = std::make_shared<const nlohmann::json>(std::move(*list));
  std::lock_guard lock(mutex);
  parsedPath = path;
  parsedText = std::move(text);
  parsed = shared;
  return shared;
}

}  // namespace

std::optional<QVDashboardModule::Options> QVDashboardModule::notificationOptionsFromResource() const {
  std::optional<Options> current;
  current = state_.lock()->notificationOptions;
  auto path = QVEngineEnvironment::resourceBundle().pathForResource("notification_preferences", "json");
  if (!path) return current;
  auto text = platform::files::readTextFile(*path, nullptr, kMaximumManifestBytes);
  if (!text || text->empty()) return current;
  auto list = parsedNotificationPreferences(path->string(), std::move(*text));
  if (!list) return std::nullopt;
  return processOptionsArray(list, true);
}

std::optional<QVDashboardModule::Options> QVDashboardModule::processOptionsArray(
    const std::shared_ptr<const nlohmann::json>& value, bool isNotifications) const {
  if (!value) return std::nullopt;
  if (!value->is_array()) {
    platform::log("Skipping options because it's in the wrong format. Excepted an array, got: {}",
                  QVJsonClassName(value.get()));
    return std::nullopt;
  }
  // The current options by name (the first of each name), copied once for the whole list.
  std::unordered_map<std::string, QVDMUserOption::Pointer> currentByName;
  {
    std::optional<Options> current;
    {
      auto state = state_.lock();
      current = isNotifications ? state->notificationOptions : state->userOptions;
    }
    if (current) {
      currentByName.reserve(current->size());
      for (auto& candidate : *current) {
        if (candidate) currentByName.try_emplace(candidate->name(), std::move(candidate));
      }
    }
  }
  Options options;
  for (const auto& element : *value) {
    if (!element.is_object()) {
      platform::log("Skipping value because it's not a dictionary/object: {}", QVJsonDescription(&element));
      continue;
    }
    auto option =
        QVDMUserOption::optionWithDefinition(std::shared_ptr<const nlohmann::json>(value, &element));
    if (!option) continue;
    auto found = currentByName.find(option->name());
    auto existing = found == currentByName.end() ? nullptr : found->second;
    if (existing && existing->type() == option->type() && existing->value() && option->value()) {
      option->setUid(existing->uid());
      if (option->type() == QVDMOptionType::string) {
        option->value()->takeStringValueFrom(*existing->value());
      } else {
        option->value()->setObjectValue(existing->value()->jsonValue(), option->type());
      }
    }
    options.push_back(std::move(option));
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// Fields

std::string QVDashboardModule::uid() const { return state_.lock()->uid; }

std::optional<std::string> QVDashboardModule::name() const { return state_.lock()->name; }

void QVDashboardModule::setName(std::optional<std::string> name) {
  state_.lock()->name = std::move(name);
  nameDidChange.emit();
  postDidChange(QVModuleDidChangeNotification);
}

std::optional<std::string> QVDashboardModule::displayName() const {
  auto state = state_.lock();
  return state->name ? state->name : moduleName();
}

std::optional<std::string> QVDashboardModule::onClickURLString() const {
  return state_.lock()->onClickURLString;
}

void QVDashboardModule::setOnClickURLString(std::optional<std::string> url) {
  state_.lock()->onClickURLString = std::move(url);
}

double QVDashboardModule::refreshInterval() const { return state_.lock()->refreshInterval; }

void QVDashboardModule::setRefreshInterval(double seconds) { state_.lock()->refreshInterval = seconds; }

std::shared_ptr<QVDashboardGroup> QVDashboardModule::group() const { return state_.lock()->group.lock(); }

void QVDashboardModule::setGroup(const std::shared_ptr<QVDashboardGroup>& group) {
  state_.lock()->group = group;
}

QVDashboardModule::Options QVDashboardModule::userOptions() const {
  return state_.lock()->userOptions.value_or(Options{});
}

bool QVDashboardModule::hasUserOptionList() const { return state_.lock()->userOptions.has_value(); }

// The lists replaced are let go after the lock: the last reference to an option may go with them.
void QVDashboardModule::setUserOptions(std::optional<Options> options) {
  std::swap(state_.lock()->userOptions, options);
}

QVDashboardModule::Options QVDashboardModule::notificationOptions() const {
  return state_.lock()->notificationOptions.value_or(Options{});
}

void QVDashboardModule::setNotificationOptions(std::optional<Options> options) {
  std::swap(state_.lock()->notificationOptions, options);
}

QVDMUserOption::Pointer QVDashboardModule::notificationOptionWithKey(const std::string& name) const {
  for (const auto& option : notificationOptions()) {
    if (option->name() == name) return option;
  }
  return nullptr;
}

bool QVDashboardModule::hasAllRequiredFields() const {
  for (const auto& option : userOptions()) {
    if (option->required() && (!option->value() || option->value()->isEmpty())) return false;
  }
  return true;
}

void QVDashboardModule::optionsDidChange() { postDidChange(QVModuleDidChangeNotification); }
void QVDashboardModule::loadSecureTexts() {
  std::vector<QVDMOptionValue::Pointer> pending;
  for (const auto& option : userOptions()) {
    if (option->value() && option->value()->isSecureTextPending()) pending.push_back(option->value());
  }
  if (pending.empty()) return;
  auto remaining = std::make_shared<std::size_t>(pending.size());
  std::weak_ptr<QVDashboardModule> weak = weak_from_this();
  for (const auto& value : pending) {
    // The completions run one by one on the main thread.
    value->loadSecureText([weak, remaining] {
      if (--*remaining > 0) return;
      if (auto module = weak.lock()) module->postDidChange(QVModuleDidChangeNotification);
    });
  }
}

QVModuleResult::Pointer QVDashboardModule::lastResult() const { return state_.lock()->lastResult; }

void QVDashboardModule::setLastResult(QVModuleResult::Pointer result) {
  {
    // The result replaced is let go after the lock.
    auto replaced = std::exchange(state_.lock()->lastResult, std::move(result));
  }
  postDidChange(QVModuleResultDidChangeNotification);
}

std::shared_ptr<QVModuleLog> QVDashboardModule::log() const { return state_.lock()->log; }

void QVDashboardModule::setIsUpdating(bool updating) {
  isUpdating_.store(updating);
  isUpdatingDidChange.emit(updating);
}

void QVDashboardModule::postDidChange(const char* name) {
  platform::NotificationCenter::defaultCenter().postNotificationName(name, this, weak_from_this().lock());
}

std::string QVDashboardModule::jsonDatabasePath() const {
  std::string identifier = bundleID().value_or("");
  std::string uid = this->uid();
  if (!isSafeFileNamePart(identifier, false) || !isSafeFileNamePart(uid, false)) return {};
  // Made, with its parents, whenever the path is asked for; one stat when it is there.
  std::string path = platform::paths::applicationSupportFolder("Module Databases");
  path.append(1, '/').append(identifier).append(1, '_').append(uid).append(".json");
  return path;
}

void QVDashboardModule::moduleWillBeRemoved() {
  if (auto log = this->log()) log->willBeRemoved();
  std::string database = jsonDatabasePath();
  if (database.empty()) return;
  std::error_code ec;
  if (fs::symlink_status(database, ec).type() != fs::file_type::not_found)
    platform::files::removeItem(database);
}

std::string QVDashboardModule::description() const {
  return fmt::format("<QVDashboardModule {} name={} path={}>", static_cast<const void*>(this), orNull(name()),
                     path_.empty() ? "(null)" : path_);
}
