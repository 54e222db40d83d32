/*
 * Registers every telemetry model class in a class registry under its archived class name, and
 * wraps the keyed archiver and unarchiver for the telemetry code. TLClassRegistry fills the
 * process-wide shared registry on first use, and TLUnarchivedObject always decodes through it, so
 * no decoding can run before registration. Archiving passes the texts copy mode to the archiver.
 */
#include "Telemetry/Internals/Model/TLArchiving.h"

#include <limits>
#include <mutex>

#include "Telemetry/Internals/Context/TLHistoryInfo.h"
#include "Telemetry/Internals/Model/TLAbstractLog.h"
#include "Telemetry/Internals/Model/TLCustomPropertiesLog.h"
#include "Telemetry/Internals/Model/TLDevice.h"
#include "Telemetry/Internals/Model/TLEventSchemaLog.h"
#include "Telemetry/Internals/Model/TLLogWithProperties.h"
#include "Telemetry/Internals/Model/TLStartServiceLog.h"
#include "Telemetry/Internals/Model/TLTypedProperty.h"
#include "Telemetry/Internals/Model/TLWrapperSdk.h"
#include "platform/KeyedArchiver.h"

// Lists the 28 model classes the registry knows. A model class left out of this list is unknown to
// the registry that TLUnarchivedObject decodes with.
void TLRegisterArchivedClasses(platform::ClassRegistry& registry) {
  registry.registerClass<TLWrapperSdk>(TLWrapperSdk::kClassName);
  registry.registerClass<TLDevice>(TLDevice::kClassName);
  registry.registerClass<TLAbstractLog>(TLAbstractLog::kClassName);
  registry.registerClass<TLLogWithProperties>(TLLogWithProperties::kClassName);
  registry.registerClass<TLStartServiceLog>(TLStartServiceLog::kClassName);
  registry.registerClass<TLCustomPropertiesLog>(TLCustomPropertiesLog::kClassName);
  registry.registerClass<TLStringTypedProperty>(TLStringTypedProperty::kClassName);
  registry.registerClass<TLBooleanTypedProperty>(TLBooleanTypedProperty::kClassName);
  registry.registerClass<TLLongTypedProperty>(TLLongTypedProperty::kClassName);
  registry.registerClass<TLDoubleTypedProperty>(TLDoubleTypedProperty::kClassName);
  registry.registerClass<TLDateTimeTypedProperty>(TLDateTimeTypedProperty::kClassName);
  registry.registerClass<TLEventSchemaLog>(TLEventSchemaLog::kClassName);
  registry.registerClass<TLCSExtensions>(TLCSExtensions::kClassName);
  registry.registerClass<TLMetadataExtension>(TLMetadataExtension::kClassName);
  registry.registerClass<TLProtocolExtension>(TLProtocolExtension::kClassName);
  registry.registerClass<TLUserExtension>(TLUserExtension::kClassName);
  registry.registerClass<TLDeviceExtension>(TLDeviceExtension::kClassName);
  registry.registerClass<TLOSExtension>(TLOSExtension::kClassName);
  registry.registerClass<TLAppExtension>(TLAppExtension::kClassName);
  registry.registerClass<TLNetExtension>(TLNetExtension::kClassName);
  registry.registerClass<TLSDKExtension>(TLSDKExtension::kClassName);
  registry.registerClass<TLLocExtension>(TLLocExtension::kClassName);
  registry.registerClass<TLCSData>(TLCSData::kClassName);
  registry.registerClass<TLHistoryInfo>(TLHistoryInfo::kClassName);
  registry.registerClass<TLSessionHistoryInfo>(TLSessionHistoryInfo::kClassName);
  registry.registerClass<TLUserIdHistoryInfo>(TLUserIdHistoryInfo::kClassName);
  registry.registerClass<TLDeviceHistoryInfo>(TLDeviceHistoryInfo::kClassName);
  registry.registerClass<TLAuthTokenInfo>(TLAuthTokenInfo::kClassName);
}

platform::ClassRegistry& TLClassRegistry() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until registration ends, so none sees a
  // half-filled registry; later calls only return the shared registry.
  std::call_once(once, [] { TLRegisterArchivedClasses(platform::ClassRegistry::shared()); });
  return platform::ClassRegistry::shared();
}

platform::Data TLArchivedData(const platform::ArchiveObject& root) {
  // The telemetry classes copy every text and data they decode.
  return platform::KeyedArchiver::archivedDataWithRootObject(root, std::numeric_limits<std::uint64_t>::max(),
                                                             platform::KeyedArchiver::ReaderCopies::texts);
}

// Decoding always goes through TLClassRegistry(), so this may be the call that first fills the
// registry; the bytes it reads are those that TLArchivedData produces.
platform::ArchiveObject TLUnarchivedObject(const platform::Data& data) {
  return platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(data, nullptr, TLClassRegistry());
}
