/*
 * Checks that prepareDesktopPlatform makes Qt run on X11 whatever the environment variable
 * QT_QPA_PLATFORM or a platform argument names, that text crosses between std::string and QString
 * as UTF-8 without loss, and that Qt values print as readable text in gtest messages. Both
 * platform tests save QT_QPA_PLATFORM before they change it and put it back at the end, so tests
 * run after them see the variable as it was.
 */
#include <gtest/gtest.h>

#include <QtCore/QRect>
#include <QtGui/QColor>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/QtText.h"
#include "platform/desktop/testing/GuiTest.h"

namespace {

struct PlatformCase {
  std::optional<std::string> before;
  std::string expected;
};

// The program runs on X11 whatever platform the session names (a Wayland session's, one that shows
// nothing); X11 with options stays as chosen.
TEST(DesktopPlatform, ChoosesX11WhateverTheEnvironmentNames) {
  // A list that names another platform first, "wayland;xcb", ends as plain "xcb". So does
  // "xcb;offscreen". Only an xcb value with options, "xcb:nodpi", is kept as given.
  const PlatformCase cases[] = {{std::nullopt, "xcb"},    {"", "xcb"},          {"wayland", "xcb"},
                                {"wayland-egl", "xcb"},   {"offscreen", "xcb"}, {"wayland;xcb", "xcb"},
                                {"xcb;offscreen", "xcb"}, {"xcb", "xcb"},       {"xcb:nodpi", "xcb:nodpi"}};
  const char* saved = std::getenv("QT_QPA_PLATFORM");
  // Copied into a string before the loop, because a later setenv may overwrite the text that
  // getenv pointed to.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  char program[] = "quorvane-dashboard";
  char* argv[] = {program, nullptr};
  for (const auto& c : cases) {
    if (c.before) {
      ::setenv("QT_QPA_PLATFORM", c.before->c_str(), 1);
    } else {
      ::unsetenv("QT_QPA_PLATFORM");
    }
    // The streamed text names the failing case, with "(unset)" when the variable was removed.
    EXPECT_EQ(platform::prepareDesktopPlatform(1, argv), c.expected) << c.before.value_or("(unset)");
    EXPECT_EQ(std::getenv("QT_QPA_PLATFORM"), c.expected);
  }
  if (restore) {
    ::setenv("QT_QPA_PLATFORM", restore->c_str(), 1);
  } else {
    ::unsetenv("QT_QPA_PLATFORM");
  }
}

// Qt's own "-platform" argument names X11 too, whatever it said.
TEST(DesktopPlatform, ChoosesX11WhateverThePlatformArgumentNames) {
  const char* saved = std::getenv("QT_QPA_PLATFORM");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::pair<std::string, std::string> cases[] = {
      {"-platform", "wayland"}, {"--platform", "offscreen"}, {"-platform", "xcb:nodpi"}};
  for (const auto& [option, value] : cases) {
    // Each argument lives in a std::string of its own, so argv holds writable buffers; the test
    // then reads argv back to see what the call left there.
    std::string program = "quorvane-dashboard", name = option, chosen = value, path = "/tmp/A.quorvanemodule";
    char* argv[] = {program.data(), name.data(), chosen.data(), path.data(), nullptr};
    // This call may also set QT_QPA_PLATFORM, which is why the variable is restored after the
    // loop.
    platform::prepareDesktopPlatform(4, argv);
    // Worked example: "wayland" after "-platform" must read "xcb", while "xcb:nodpi" stays as it
    // was.
    EXPECT_EQ(std::string(argv[2]), value.starts_with("xcb") ? value : "xcb") << option << " " << value;
    // The file argument after the option pair must be untouched.
    EXPECT_EQ(std::string(argv[3]), path);
  }
  if (restore) {
    ::setenv("QT_QPA_PLATFORM", restore->c_str(), 1);
  } else {
    ::unsetenv("QT_QPA_PLATFORM");
  }
}

TEST(QtText, CrossesTheBoundaryAsUtf8BothWays) {
  // The string is built with an explicit length of 10, so the NUL byte and "inside" are part of
  // it; the round trip must not stop at the NUL.
  const std::string texts[] = {"",      "plain", "Grüße", "🌤️ 12 °C", std::string("nul\0inside", 10),
                               "日本語"};
  for (const auto& text : texts) {
    QString converted = platform::toQString(text);
    EXPECT_EQ(platform::toStdString(converted), text);
  }
  EXPECT_EQ(platform::toQString("🌤").size(), 2);  // one code point, two UTF-16 units
}

}  // namespace

// A failed comparison of Qt values in a desktop test says which value differed, as text.
TEST(DesktopPlatform, QtValuesPrintAsText) {
  EXPECT_EQ(testing::PrintToString(QString("Work \"A\"")), R"("Work \"A\"")");
  // Printed as #AARRGGBB: alpha ff comes first, then 255, 0, 16 as ff, 00, 10.
  EXPECT_EQ(testing::PrintToString(QColor(255, 0, 16)), "#ffff0010");
  EXPECT_EQ(testing::PrintToString(QRectF(0.5, 1, 99, 49)), "(0.5, 1) 99x49");
  EXPECT_EQ(testing::PrintToString(QRect(1, 2, 3, 4)), "(1, 2) 3x4");
  EXPECT_EQ(testing::PrintToString(QSize(8, 9)), "8x9");
  EXPECT_EQ(testing::PrintToString(QPoint(-1, 5)), "(-1, 5)");
}
