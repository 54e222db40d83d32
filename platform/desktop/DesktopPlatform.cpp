#include "platform/desktop/DesktopPlatform.h"

#include <xcb/xcb.h>

#include <QtCore/QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {

const char* prepareDesktopPlatform() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen && *chosen) return chosen;
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  return std::getenv("QT_QPA_PLATFORM");
}

std::optional<std::string> displayProblem(int argc, char** argv, bool connect) {
  // Qt's own options come before the environment ("-platform xcb", "--display :1").
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view option = argv[i];
    if (option.starts_with("--")) option.remove_prefix(1);
    if (option == "-platform") platformName = argv[i + 1];
    if (option == "-display") display = argv[i + 1];
  }
  // "xcb", or "xcb:<options>"; a list tried in order ("xcb;offscreen") goes on when X11 fails.
  const std::string_view chosen = platformName ? platformName : "xcb";
  if (chosen.find(';') != std::string_view::npos) return std::nullopt;
  if (chosen.substr(0, chosen.find(':')) != "xcb") return std::nullopt;
  if (!display || !*display) return std::string("no X display is set (DISPLAY is empty)");
  if (!connect) return std::nullopt;
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display, &screen);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return std::string("cannot open the X display ") + display;
  return std::nullopt;
}

void terminateApplication() { QCoreApplication::exit(0); }

}  // namespace platform
