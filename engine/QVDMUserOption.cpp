/*
 * Builds options from a module's JSON definition or from a keyed archive, copies them and writes
 * them back. A definition must be an object with a non-empty name, one of the four type words and,
 * if present, options that are an array or object. The option then keeps shares of the
 * definition's title and tooltip, and takes its value from
 * QVDMOptionValue::newValueWithDefinition. Archiving writes the value's shared text when it has
 * one, else its JSON form; restoring rebuilds the value from "jsonValue" and "options". Both
 * directions count the option's held bytes against the archive limit.
 */
#include "engine/QVDMUserOption.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/QVArchiveReading.h"
#include "engine/QVJsonValues.h"
#include "platform/Json.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/Log.h"
#include "platform/UUID.h"

const std::vector<std::string>& QVDMUserOption::availableOptionTypes() {
  // Made on the first call and kept for the program's life, so callers may hold the reference.
  static const std::vector<std::string> types = {"string", "boolean", "number", "date"};
  return types;
}

// copy() does not go through here, so a copy has an empty uid until its owner calls setUid.
QVDMUserOption::Pointer QVDMUserOption::init() {
  auto option = std::make_shared<QVDMUserOption>();
  option->uid_ = platform::makeUUIDString();
  return option;
}

QVDMUserOption::Pointer QVDMUserOption::optionWithDictionary(const nlohmann::json& definition) {
  // The definition is copied once into a shared block, so the option's texts and value can alias
  // it instead of copying.
  return optionWithDefinition(std::make_shared<const nlohmann::json>(definition));
}

QVDMUserOption::Pointer QVDMUserOption::optionWithDefinition(
    const std::shared_ptr<const nlohmann::json>& shared) {
  // A null or non-object definition gives nullptr without logging.
  if (!shared || !shared->is_object()) return nullptr;
  const nlohmann::json& definition = *shared;

  const nlohmann::json* name = QVJsonMember(definition, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    platform::log("Invalid option name: {}", QVJsonDescription(name));
    return nullptr;
  }
  const nlohmann::json* typeWord = QVJsonMember(definition, "type");
  const auto& types = availableOptionTypes();
  // Only the four listed words pass, so setTypeWithString below never yields invalid on this path.
  bool knownType =
      typeWord && typeWord->is_string() && !typeWord->get_ref<const std::string&>().empty() &&
      std::find(types.begin(), types.end(), typeWord->get_ref<const std::string&>()) != types.end();
  if (!knownType) {
    platform::log("Invalid option type: {}", QVJsonDescription(typeWord));
    platform::log("Expected one of: {}", fmt::join(types, ", "));
    return nullptr;
  }
  const nlohmann::json* options = QVJsonMember(definition, "options");
  // Absent options are allowed; options given as a string or number are refused.
  if (options && !options->is_array() && !options->is_object()) {
    platform::log("Invalid options type: {}", QVJsonClassName(options));
    return nullptr;
  }

  // A text of the definition, shared.
  auto textOf = [&](const nlohmann::json* text) -> Text {
    if (!text || !text->is_string()) return nullptr;
    return {shared, &text->get_ref<const std::string&>()};
  };
  auto option = init();
  option->name_ = name->get<std::string>();
  option->setTypeWithString(typeWord->get<std::string>());
  if (const nlohmann::json* required = QVJsonMember(definition, "required")) {
    // A "required" that boolValue cannot read counts as false.
    option->required_ = platform::json::boolValue(*required).value_or(false);
  }
  option->tooltip_ = textOf(QVJsonMember(definition, "tooltip"));
  // An empty title is dropped, so displayName falls back to the name.
  if (auto title = textOf(QVJsonMember(definition, "title")); title && !title->empty()) {
    option->title_ = std::move(title);
  }
  // Uses the type set above and the uid from init, so the value's keychain key matches the
  // option's.
  option->value_ = QVDMOptionValue::newValueWithDefinition(shared, option->type_, option->uid_);
  return option;
}

void QVDMUserOption::setUid(const std::string& uid) {
  // The value gets the same uid because that uid keys its secure text in the keychain.
  uid_ = uid;
  if (value_) value_->setUid(uid);
}

void QVDMUserOption::setTypeWithString(const std::string& word) {
  type_ = QVDMOptionValue::typeForString(word);
}

std::string QVDMUserOption::displayName() const { return title_ ? *title_ : name_; }

QVDMUserOption::Pointer QVDMUserOption::copy() const {
  auto option = std::make_shared<QVDMUserOption>();
  option->name_ = name_;
  option->tooltip_ = tooltip_;
  option->title_ = title_;
  option->type_ = type_;
  option->required_ = required_;
  option->value_ = value_ ? value_->copy() : nullptr;
  return option;
}

void QVDMUserOption::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(uid_, "uid");
  coder.encodeInteger(static_cast<std::int64_t>(type_), "type");
  coder.encodeObject(name_, "name");
  coder.encodeObject(title_ ? platform::ArchiveObject(title_) : platform::ArchiveObject(), "title");
  platform::ArchiveObject archived(platform::Null{});
  // A value that keeps its text as-is writes that shared text. Any other value writes its JSON
  // form, where a secure string is null. An option without a value writes null.
  if (auto text = value_ ? value_->archivedStringValue() : nullptr) {
    archived = platform::ArchiveObject(std::move(text));  // shared, not copied
  } else if (value_) {
    archived = platform::ArchiveObject::fromJson(value_->jsonValue());
  }
  coder.encodeObject(archived, "jsonValue");
  if (value_) {
    nlohmann::json options = value_->options();
    // Written only when not null; initWithCoder reads an absent "options" as null.
    if (!options.is_null()) coder.encodeObject(platform::ArchiveObject::fromJson(options), "options");
  }
  // Counts what the decoded option will hold. Passing true leaves out the name and uid, which the
  // reader counts as it copies them.
  coder.countDecoderBytes(heldBytes(true));
}

QVDMUserOption::Pointer QVDMUserOption::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto option = init();
  // A uid made here rather than copied out of the archive is counted with the option.
  std::uint64_t madeUid = QVTextBytes(option->uid_.size());
  if (auto uid = QVDecodeLeafString(coder, "uid"); uid && !uid->empty()) {
    option->uid_ = std::move(*uid);
    madeUid = 0;
  }
  if (auto name = QVDecodeLeafString(coder, "name")) option->name_ = std::move(*name);
  // The title is kept as the archive's own text, shared with every option that holds the same.
  if (auto title = QVDecodeLeafObject(coder, "title").sharedString()) option->title_ = std::move(title);
  // A missing or wrong-kind type reads as 0, the string code. Codes outside the four types leave
  // value_ null.
  option->type_ = static_cast<QVDMOptionType>(QVDecodeLeafInteger(coder, "type").value_or(0));

  // The copies this option keeps of the archive's values are counted by the unarchiver; a text value
  // is kept as the archive's own, shared with every option that holds the same text.
  platform::ArchiveObject jsonValue = QVDecodeLeafObject(coder, "jsonValue");
  platform::ArchiveObject storedOptions = QVDecodeLeafObject(coder, "options");
  nlohmann::json options = nullptr;
  // Only an array or dictionary is kept as options; anything else becomes null.
  if (storedOptions.asArray() || storedOptions.asDictionary()) options = coder.copiedJson(storedOptions);
  // A string value goes through valueWithText to keep the archive's text shared. Other kinds are
  // copied to JSON and converted.
  if (auto text = jsonValue.sharedString()) {
    option->value_ = QVDMOptionValue::valueWithText(std::move(text), option->type_, options, option->uid_);
  } else {
    option->value_ =
        QVDMOptionValue::valueWithObject(coder.copiedJson(jsonValue), option->type_, options, option->uid_);
  }
  coder.chargeDecoderBytes(option->heldBytes(true) + madeUid);
  return option;
}

std::uint64_t QVDMUserOption::heldBytes(bool decoded) const {
  // The option's shared block plus its pointer slot in the module's list.
  std::uint64_t bytes = QVSharedObjectBytes<QVDMUserOption>() + sizeof(Pointer);
  if (value_) bytes += value_->heldBytes();
  if (!decoded) bytes += QVTextBytes(name_.size()) + QVTextBytes(uid_.size());
  return bytes;
}

std::string QVDMUserOption::description() const {
  return fmt::format("<QVDMUserOption: {}: name={}, required={}, type={}, value={}>",
                     static_cast<const void*>(this), name_, required_ ? 1 : 0,
                     static_cast<std::int64_t>(type_), value_ ? value_->description() : "(null)");
}
