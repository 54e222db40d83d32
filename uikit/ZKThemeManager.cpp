/*
 * Each lookup goes through objectForKey, which answers from a per-key cache or asks the current
 * theme and caches any valid answer. The typed getters keep a value only when its meta type
 * matches exactly. changeTheme is the one place that swaps the theme; it also clears the cache and
 * posts the update notification.
 */
#include "uikit/ZKThemeManager.h"

#include "platform/NotificationCenter.h"
#include "platform/ThreadChecks.h"
#include "uikit/ZKTheme.h"

ZKThemeManager& ZKThemeManager::sharedManager() {
  QV_ASSERT_MAIN_THREAD();
  // The manager is created on first use and never destroyed.
  static ZKThemeManager* manager = new ZKThemeManager;
  return *manager;
}

ZKThemeManager::ZKThemeManager() = default;

void ZKThemeManager::registerTheme(ZKTheme* theme) {
  QV_ASSERT_MAIN_THREAD();
  // A null theme is ignored, and registering a theme twice lists it twice.
  if (theme) registeredThemes_.push_back(theme);
}

bool ZKThemeManager::changeTheme(const QString& themeClassName) {
  QV_ASSERT_MAIN_THREAD();
  // A null name equals a null current name; an empty one does not.
  if (themeClassName.isNull() == currentThemeName_.isNull() && themeClassName == currentThemeName_)
    return true;
  currentThemeName_ = themeClassName;
  ZKTheme* theme = ZKTheme::sharedTheme(themeClassName);
  // When no theme class has that name, the previous theme keeps answering lookups even though the
  // name has changed.
  if (theme) currentTheme_ = theme;
  objectCache_.clear();
  platform::NotificationCenter::defaultCenter().postNotificationName(ZKThemeManagerNotificationThemeDidUpdate,
                                                                     this, this);
  return theme != nullptr;
}

QVariant ZKThemeManager::objectForKey(const QString& key) {
  QV_ASSERT_MAIN_THREAD();
  if (const auto cached = objectCache_.constFind(key); cached != objectCache_.constEnd()) return *cached;
  if (!currentTheme_) return QVariant();
  QVariant value = currentTheme_->valueForKey(key);
  // Invalid answers are not cached, so a missing key is asked of the theme again on every call.
  if (value.isValid()) objectCache_.insert(key, value);
  return value;
}

QVariant ZKThemeManager::objectForKey(const QString& key, QMetaType requiredType) {
  QV_ASSERT_MAIN_THREAD();
  QVariant value = objectForKey(key);
  // The type must match exactly, with no conversion: a string stored under a colour key gives an
  // invalid variant here, and so an invalid QColor from colorForKey.
  return value.metaType() == requiredType ? value : QVariant();
}

QColor ZKThemeManager::colorForKey(const QString& key) {
  QV_ASSERT_MAIN_THREAD();
  return objectForKey(key, QMetaType::fromType<QColor>()).value<QColor>();
}

std::optional<QFont> ZKThemeManager::fontForKey(const QString& key) {
  QV_ASSERT_MAIN_THREAD();
  const QVariant value = objectForKey(key, QMetaType::fromType<QFont>());
  if (!value.isValid()) return std::nullopt;
  return value.value<QFont>();
}

QImage ZKThemeManager::imageForKey(const QString& key) {
  QV_ASSERT_MAIN_THREAD();
  return objectForKey(key, QMetaType::fromType<QImage>()).value<QImage>();
}

std::optional<QVariantList> ZKThemeManager::arrayForKey(const QString& key) {
  QV_ASSERT_MAIN_THREAD();
  const QVariant value = objectForKey(key, QMetaType::fromType<QVariantList>());
  if (!value.isValid()) return std::nullopt;
  return value.toList();
}

std::optional<QVariantMap> ZKThemeManager::dictionaryForKey(const QString& key) {
  QV_ASSERT_MAIN_THREAD();
  const QVariant value = objectForKey(key, QMetaType::fromType<QVariantMap>());
  if (!value.isValid()) return std::nullopt;
  return value.toMap();
}
