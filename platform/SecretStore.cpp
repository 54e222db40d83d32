// The secret store's common checks, the memory and file stores, and the choice of the
// application's store. The Secret Service store is in SecretServiceStore.cpp.
#include "platform/SecretStore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "platform/BundleInfo.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/SaveFailure.h"
#include "platform/Utf8.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

bool validName(const std::string& text) {
  return utf8::isValid(text) && text.find('\0') == std::string::npos;
}

// service -> account -> secret (data): equal secrets read from the file share their bytes, as the file
// holds them once.
using Items = std::map<std::string, std::map<std::string, PropertyList>>;

// A store over a map of items; subclasses say where the map comes from and goes to.
class MapSecretStore : public SecretStore {
 protected:
  // Fills the items; false when they cannot be had (the operation then fails with errSecIO).
  virtual bool load(Items& items) = 0;
  virtual bool save(const Items& items) = 0;
  // Runs after every operation, with the store's lock let go: what a subclass tells others goes here.
  virtual void afterOperation() {}

  OSStatus find(const std::string& service, const std::string& account, Data* password) override {
    return withItems([&](Items& items) {
      auto found = lookup(items, service, account);
      if (!found) return errSecItemNotFound;
      if (password) *password = *found->asData();
      return errSecSuccess;
    });
  }

  OSStatus add(const std::string& service, const std::string& account, const Data& password) override {
    return withItems([&](Items& items) {
      if (lookup(items, service, account)) return errSecDuplicateItem;
      items[service][account] = PropertyList(password);
      return save(items) ? errSecSuccess : errSecIO;
    });
  }

  OSStatus update(const std::string& service, const std::string& account, const Data& password) override {
    return withItems([&](Items& items) {
      PropertyList* found = lookup(items, service, account);
      if (!found) return errSecItemNotFound;
      *found = PropertyList(password);
      return save(items) ? errSecSuccess : errSecIO;
    });
  }

  OSStatus remove(const std::string& service, const std::string& account) override {
    return withItems([&](Items& items) {
      auto it = items.find(service);
      if (it == items.end() || !it->second.erase(account)) return errSecItemNotFound;
      if (it->second.empty()) items.erase(it);
      return save(items) ? errSecSuccess : errSecIO;
    });
  }

  OSStatus removeAll(const std::string& service) override {
    return withItems([&](Items& items) {
      if (!items.erase(service)) return errSecItemNotFound;
      return save(items) ? errSecSuccess : errSecIO;
    });
  }

 private:
  static PropertyList* lookup(Items& items, const std::string& service, const std::string& account) {
    auto s = items.find(service);
    if (s == items.end()) return nullptr;
    auto a = s->second.find(account);
    return a == s->second.end() ? nullptr : &a->second;
  }

  // Runs the operation on the loaded items under the lock; errSecIO when they cannot be loaded.
  template <typename Operation>
  OSStatus withItems(Operation operation) {
    OSStatus status = errSecIO;
    {
      std::lock_guard lock(mutex_);
      Items items;
      if (load(items)) status = operation(items);
    }
    afterOperation();
    return status;
  }

  std::mutex mutex_;
};

class MemorySecretStore final : public MapSecretStore {
 public:
  std::string storeKind() const override { return "memory"; }

 protected:
  bool load(Items& items) override {
    items = items_;
    return true;
  }
  bool save(const Items& items) override {
    items_ = items;
    return true;
  }

 private:
  Items items_;
};

// Reads the file at every operation, so that stores of the same file see each other's changes.
class FileSecretStore final : public MapSecretStore {
 public:
  explicit FileSecretStore(fs::path path) : path_(std::move(path)) {
    // A save cut short leaves a temporary copy of the secrets beside the file: it must not stay.
    files::removeAtomicWriteTemporaries(path_.parent_path(), path_.filename().string());
  }
  std::string storeKind() const override { return "file"; }

 protected:
  bool load(Items& items) override {
    if (blocked_) return false;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path_, ec))) return true;
    Error error;
    std::optional<PropertyList> root;
    if (auto bytes = files::readFile(path_, &error, kMaximumFileBytes))
      root = PropertyList::read(*bytes, &error);
    if (root && parse(*root, items)) {
      unreadableTold_ = false;
      return true;
    }
    items.clear();
    if (isUnreadableRatherThanDamaged(error)) {
      // Not damaged: readable by its owner, or once made smaller. It stays as it is, nothing is written
      // over it, and it is read again at the next operation.
      if (!unreadableTold_) {
        unreadableTold_ = true;
        log("Secrets file {} cannot be read ({}); it is left as it is, and secrets are not stored until it "
            "can be read",
            path_.string(), error.description);
        tell(
            {SaveFailure::Store::secrets, SaveFailure::Cause::unreadable, path_.string(), error.description});
      }
      return false;
    }
    // Keep a damaged file for the user; never write over it.
    fs::path aside;
    for (int n = 1; n <= 1000 && aside.empty(); ++n) {
      fs::path candidate = n == 1 ? fs::path(path_.string() + ".corrupt")
                                  : fs::path(fmt::format("{}.{}.corrupt", path_.string(), n));
      if (!fs::exists(fs::symlink_status(candidate, ec))) aside = candidate;
    }
    if (!aside.empty() && files::moveItem(path_, aside)) {
      log("Secrets file {} could not be read ({}); moved it to {} and started with no secrets",
          path_.string(), error.description, aside.string());
      return true;
    }
    blocked_ = true;
    log("Secrets file {} could not be read ({}) nor moved aside; secrets cannot be stored", path_.string(),
        error.description);
    tell({SaveFailure::Store::secrets, SaveFailure::Cause::unreadable, path_.string(), error.description});
    return false;
  }

  bool save(const Items& items) override {
    PropertyList::Dictionary services;
    for (const auto& [service, accounts] : items) {
      PropertyList::Dictionary byAccount;
      for (const auto& [account, secret] : accounts) byAccount.emplace(account, secret);
      services.emplace(service, std::move(byAccount));
    }
    PropertyList root(PropertyList::Dictionary{{"version", 1}, {"items", std::move(services)}});
    Error error;
    auto cause = SaveFailure::Cause::refused;
    auto bytes = root.write(PropertyList::Format::Binary, &error);
    if (bytes && bytes->size() > kMaximumFileBytes) {
      // Never a file that the next read would refuse: the last one written stays.
      error =
          Error::make(kPOSIXErrorDomain, EFBIG,
                      fmt::format("the secrets would take {} bytes, more than the {} bytes a secrets file "
                                  "may hold",
                                  bytes->size(), kMaximumFileBytes));
      bytes.reset();
    }
    bool ok = false;
    if (bytes) {
      cause = SaveFailure::Cause::notWritten;
      fs::path folder = path_.parent_path();
      ok = files::createDirectory(folder, &error) && ::chmod(folder.c_str(), 0700) == 0 &&
           files::writeAtomically(path_, *bytes, &error, 0600) && ::chmod(path_.c_str(), 0600) == 0;
    }
    if (!ok) {
      log("Could not write secrets to {}: {}", path_.string(), error.description);
      if (!saveFailing_) tell({SaveFailure::Store::secrets, cause, path_.string(), error.description});
    }
    saveFailing_ = !ok;
    return ok;
  }

  void afterOperation() override {
    std::optional<SaveFailure> failure;
    {
      std::lock_guard lock(toTellMutex_);
      failure.swap(toTell_);
    }
    if (failure) SaveFailure::post(std::move(*failure));
  }

 private:
  static bool parse(const PropertyList& root, Items& items) {
    const PropertyList* services = root.find("items");
    if (!services || !services->asDictionary()) return false;
    for (const auto& [service, accounts] : *services->asDictionary()) {
      if (!accounts.asDictionary()) return false;
      for (const auto& [account, secret] : *accounts.asDictionary()) {
        if (!secret.asData()) return false;
        items[service][account] = secret;
      }
    }
    return true;
  }

  // A run of failures is told when it begins, once the operation has let the store's lock go.
  void tell(SaveFailure failure) {
    std::lock_guard lock(toTellMutex_);
    toTell_ = std::move(failure);
  }

  const fs::path path_;
  bool blocked_ = false;
  bool unreadableTold_ = false;
  bool saveFailing_ = false;
  std::mutex toTellMutex_;
  std::optional<SaveFailure> toTell_;
};

std::mutex gSharedMutex;
std::shared_ptr<SecretStore> gShared;

}  // namespace

// ---------------------------------------------------------------------------------------------

OSStatus SecretStore::findGenericPassword(const std::string& service, const std::string& account,
                                          Data* password) {
  if (!validName(service) || !validName(account)) return errSecParam;
  return find(service, account, password);
}

OSStatus SecretStore::addGenericPassword(const std::string& service, const std::string& account,
                                         const Data& password) {
  if (!validName(service) || !validName(account)) return errSecParam;
  return add(service, account, password);
}

OSStatus SecretStore::updateGenericPassword(const std::string& service, const std::string& account,
                                            const Data& password) {
  if (!validName(service) || !validName(account)) return errSecParam;
  return update(service, account, password);
}

OSStatus SecretStore::deleteGenericPassword(const std::string& service, const std::string& account) {
  if (!validName(service) || !validName(account)) return errSecParam;
  return remove(service, account);
}

OSStatus SecretStore::deleteAllGenericPasswords(const std::string& service) {
  if (!validName(service)) return errSecParam;
  return removeAll(service);
}

std::string SecretStore::statusDescription(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return "no error";
    case errSecUserCanceled:
      return "the keyring's prompt was dismissed";
    case errSecInteractionNotAllowed:
      return "the keyring is locked";
    case errSecNotAvailable:
      return "no secret service answers";
    case errSecIO:
      return "the secrets file could not be read or written";
    case errSecParam:
      return "the name is not valid";
    case errSecDuplicateItem:
      return "the item exists already";
    case errSecItemNotFound:
      return "there is no such item";
    default:
      return fmt::format("error {}", status);
  }
}

std::shared_ptr<DispatchQueue> SecretStore::queue() {
  // Never destroyed: a task waiting on a prompt must not hold up the end of the program.
  static auto* queue = new std::shared_ptr<DispatchQueue>(DispatchQueue::serial("secret store"));
  return *queue;
}

std::shared_ptr<SecretStore> SecretStore::memoryStore() { return std::make_shared<MemorySecretStore>(); }

std::shared_ptr<SecretStore> SecretStore::fileStore(const std::filesystem::path& path) {
  return std::make_shared<FileSecretStore>(path);
}

std::filesystem::path SecretStore::standardFilePath() {
  fs::path dataHome = paths::applicationSupportDirectory().parent_path();
  return dataHome / (std::string(bundleinfo::kIdentifier) + "-secrets") / "secrets.plist";
}

std::shared_ptr<SecretStore> SecretStore::shared() {
  std::lock_guard lock(gSharedMutex);
  if (gShared) return gShared;
  Error error;
  gShared = secretServiceStore(&error);
  if (!gShared) {
    gShared = fileStore(standardFilePath());
    static std::once_flag announced;
    std::call_once(announced, [&] {
      log("No Secret Service answers on the session bus ({}); keeping secrets in {}", error.description,
          standardFilePath().string());
    });
  }
  return gShared;
}

void SecretStore::setShared(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(gSharedMutex);
  gShared = std::move(store);
}

}  // namespace platform
