#pragma once

// What the X11 stand-ins of this folder share: Qt's own connection to the X server, replies freed
// with the C library, and atoms by name. For this folder's sources only.

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QtGui/QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace platform::x11 {

// A reply of the X server, freed with it.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The connection of Qt's xcb platform; null on any other platform (offscreen, Wayland).
inline xcb_connection_t* connection() {
  if (!qGuiApp) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The atom of that name, interned when it does not exist yet; XCB_ATOM_NONE when the server does
// not answer.
inline xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
          nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace platform::x11
