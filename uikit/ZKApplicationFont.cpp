#include "uikit/ZKApplicationFont.h"

#include <QtWidgets/QApplication>

#include "platform/ThreadChecks.h"
#include "uikit/DDLightTheme.h"

bool zk_useThemeTextFontForApplication() {
  QV_ASSERT_MAIN_THREAD();
  if (!qApp) return false;
  const auto font = DDLightTheme::sharedTheme()->valueForKey(QStringLiteral("textFont"));
  if (font.metaType() != QMetaType::fromType<QFont>()) return false;
  // Without a class name the application font replaces the per-class fonts as well.
  QApplication::setFont(font.value<QFont>());
  return true;
}
