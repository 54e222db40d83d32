#pragma once

#include <optional>
#include <string>

namespace platform {

// Chooses Qt's platform before the QApplication is made: the application runs on X11 (global keys
// and window placement need it; under Wayland it runs through XWayland), so Qt's platform is "xcb"
// whatever QT_QPA_PLATFORM or a "-platform" argument names (wayland, wayland-egl, offscreen, a list
// such as "wayland;xcb"): both are made "xcb", and the argument's value in `argv` is replaced. A
// choice of X11 with options ("xcb:<options>") stays. Answers the platform name in effect.
const char* prepareDesktopPlatform(int argc, char** argv);

// Why the application cannot show itself on X11 (after prepareDesktopPlatform()), in words for one
// line, or nothing when it can: no display is named (DISPLAY, or the "-display" argument) or, with
// `connect`, the one named cannot be opened. Qt aborts the process where its platform cannot start;
// this lets the program say so and end with a status instead. The connection it opened stays open, so
// that the display does not reset before Qt connects.
std::optional<std::string> displayProblem(int argc, char** argv, bool connect);

// Ends the application, whatever is on the screen: every event loop running now returns (an alert's,
// a menu's, a sheet's) and the main loop ends with status 0, so that aboutToQuit's handlers save what
// the application keeps. Not QCoreApplication::quit(): that first asks every top-level window to close
// and gives up when one refuses, as the dashboard window does (it hides instead).
void terminateApplication();

}  // namespace platform
