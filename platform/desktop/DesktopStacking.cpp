/*
 * Reads the window manager's stacking list from the root window over Qt's X11 connection and uses
 * it to sort and raise this application's windows. windowsInStackingOrder ranks each window by its
 * index in that list; raiseKeepingOrder raises windows in the resulting order.
 */
#include "platform/desktop/DesktopStacking.h"

#include <QtGui/QWindow>
#include <algorithm>
#include <unordered_map>

#include "platform/ThreadChecks.h"
#include "platform/desktop/X11Connection.h"

namespace platform {

namespace {

// The managed windows of the screen, lowest first; empty when the window manager keeps no such list.
std::vector<xcb_window_t> stackingList(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return {};
  const xcb_atom_t list = x11::internAtom(connection, "_NET_CLIENT_LIST_STACKING");
  if (list == XCB_ATOM_NONE) return {};
  // Far more windows than a desktop holds; a longer list is read as far as this.
  constexpr std::uint32_t kMostWindows = 4096;
  x11::Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(
          connection,
          xcb_get_property(connection, 0, screens.data->root, list, XCB_ATOM_WINDOW, 0, kMostWindows),
          nullptr),
      &std::free);
  // Only a 32-bit list of window ids can be read as xcb_window_t values; anything else counts as
  // no list.
  if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return {};
  const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes, so 12 bytes give 3 windows.
  const int count = xcb_get_property_value_length(reply.get()) / int(sizeof(xcb_window_t));
  return std::vector<xcb_window_t>(values, values + std::max(count, 0));
}

}  // namespace

std::vector<QWindow*> windowsInStackingOrder(std::vector<QWindow*> windows) {
  QV_ASSERT_MAIN_THREAD();
  xcb_connection_t* connection = x11::connection();
  // Without an X11 connection the windows come back in the order given.
  if (!connection) return windows;
  std::unordered_map<xcb_window_t, int> heights;
  const auto stack = stackingList(connection);
  // An index is a height: 0 is the lowest.
  for (std::size_t i = 0; i < stack.size(); ++i) heights[stack[i]] = static_cast<int>(i);
  const auto heightOf = [&](QWindow* window) {
    // A window with no native window yet ranks -1, below every listed one.
    if (!window || !window->handle()) return -1;
    const auto found = heights.find(static_cast<xcb_window_t>(window->winId()));
    return found == heights.end() ? -1 : found->second;
  };
  // The sort is stable, so windows of equal height (all the -1s) keep their given order.
  std::stable_sort(windows.begin(), windows.end(),
                   [&](QWindow* a, QWindow* b) { return heightOf(a) < heightOf(b); });
  return windows;
}

void raiseKeepingOrder(const std::vector<QWindow*>& windows) {
  QV_ASSERT_MAIN_THREAD();
  for (QWindow* window : windowsInStackingOrder(windows))
    if (window) window->raise();
}

}  // namespace platform
