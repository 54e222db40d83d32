#include "platform/desktop/DesktopPlatform.h"

#include <xcb/xcb.h>

#include <QtCore/QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {

namespace {

constexpr char kX11[] = "xcb";

// "xcb", or "xcb:<options>".
bool isX11(std::string_view platformName) { return platformName.substr(0, platformName.find(':')) == kX11; }

}  // namespace

const char* prepareDesktopPlatform(int argc, char** argv) {
  // Qt's own option comes before the environment ("-platform wayland", "--platform offscreen").
  static char x11[] = "xcb";
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view option = argv[i];
    if (option.starts_with("--")) option.remove_prefix(1);
    if (option == "-platform" && !isX11(argv[i + 1])) argv[i + 1] = x11;
  }
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (!chosen || !isX11(chosen)) ::setenv("QT_QPA_PLATFORM", kX11, 1);
  return std::getenv("QT_QPA_PLATFORM");
}

std::optional<std::string> displayProblem(int argc, char** argv, bool connect) {
  // Qt's own option comes before the environment ("--display :1").
  const char* display = std::getenv("DISPLAY");
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view option = argv[i];
    if (option.starts_with("--")) option.remove_prefix(1);
    if (option == "-display") display = argv[i + 1];
  }
  if (!display || !*display) return std::string("no X display is set (DISPLAY is empty)");
  if (!connect) return std::nullopt;
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display, &screen);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::string("cannot open the X display ") + display;
  }
  // Kept open for the process's life: an X server whose last client goes away resets itself (an Xvfb,
  // a display with nothing else on it yet), and Qt's own connection a moment later would find it
  // resetting and abort.
  static xcb_connection_t* const kept = connection;
  if (kept != connection) xcb_disconnect(connection);
  return std::nullopt;
}

void terminateApplication() { QCoreApplication::exit(0); }

}  // namespace platform
