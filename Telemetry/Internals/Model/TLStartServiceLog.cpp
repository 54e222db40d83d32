/*
 * Extends the base log with an optional list of service names. The list is decoded after the base
 * fields, archived under the services key and sent as a JSON array.
 */
#include "Telemetry/Internals/Model/TLStartServiceLog.h"

#include "platform/KeyedArchiver.h"

namespace {
constexpr const char* kServices = "services";
}  // namespace

std::shared_ptr<TLStartServiceLog> TLStartServiceLog::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto log = init();
  log->decodeFields(coder);
  auto array = coder.decodeArrayForKey(kServices);
  // Without an array, services_ stays unset. Any entry that is not a string aborts the decode with
  // DecodingError.
  if (array) {
    std::vector<std::string> services;
    for (const auto& item : *array) {
      const std::string* name = item.asString();
      if (!name) throw platform::DecodingError("services hold a value that is not a string");
      services.push_back(coder.copiedText(*name));
    }
    log->services_ = std::move(services);
  }
  return log;
}

nlohmann::json TLStartServiceLog::serializeToDictionary() const {
  auto dictionary = TLAbstractLog::serializeToDictionary();
  // Unlike the properties of TLLogWithProperties, a list that is set but empty is still sent, as
  // an empty array.
  if (services_) dictionary[kServices] = *services_;
  return dictionary;
}

bool TLStartServiceLog::isEqual(const TLAbstractLog& other) const {
  auto log = dynamic_cast<const TLStartServiceLog*>(&other);
  return log && TLAbstractLog::isEqual(other) && services_ == log->services_;
}

void TLStartServiceLog::encodeWithCoder(platform::KeyedArchiver& coder) const {
  TLAbstractLog::encodeWithCoder(coder);
  coder.encodeObject(services_, kServices);
}
