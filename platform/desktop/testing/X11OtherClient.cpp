/*
 * Acts as a second X client with its own connection to the display, apart from Qt's, so tests can
 * look at the server from outside the application. It checks whether key combinations can still be
 * grabbed, by grabbing and at once ungrabbing each one under every Caps Lock and Num Lock state,
 * and it sends synthetic ConfigureNotify events to a window. When the connection could not be
 * made, most methods answer false, empty or zero, and connected tells which case holds.
 */
#include "platform/desktop/testing/X11OtherClient.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace qvtesting {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

X11OtherClient::X11OtherClient() {
  // A null display name means the DISPLAY variable; xcb_connect returns a connection object even
  // on failure, and that object must still be disconnected.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return;
  }
  connection_ = connection;
}

X11OtherClient::~X11OtherClient() {
  if (connection_) xcb_disconnect(connection_);
}

bool X11OtherClient::connected() const { return connection_ != nullptr; }

std::uint32_t X11OtherClient::root() const {
  // Valid only while connected.
  return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

std::vector<std::uint8_t> X11OtherClient::keycodes(std::uint32_t keysym, int columns) {
  std::vector<std::uint8_t> keycodes;
  if (!connection_) return keycodes;
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> reply(
      xcb_get_keyboard_mapping_reply(
          connection_,
          xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
          nullptr),
      &std::free);
  if (!reply || reply->keysyms_per_keycode == 0) return keycodes;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int perKey = reply->keysyms_per_keycode;
  for (int key = 0; key < count; ++key) {
    // A columns value of 1 checks only the unshifted symbol and 2 adds the shifted one; a match in
    // row key is key code min_keycode + key.
    for (int column = 0; column < std::min(perKey, columns); ++column) {
      if (keysyms[key * perKey + column] == keysym) {
        keycodes.push_back(static_cast<std::uint8_t>(setup->min_keycode + key));
        break;
      }
    }
  }
  return keycodes;
}

std::vector<std::uint8_t> X11OtherClient::keycodesFor(std::uint32_t keysym) { return keycodes(keysym, 2); }

std::uint8_t X11OtherClient::keycodeFor(std::uint32_t keysym) {
  const auto plain = keycodes(keysym, 1);
  return plain.empty() ? 0 : plain.front();
}

bool X11OtherClient::grab(std::uint8_t keycode, std::uint16_t modifiers) {
  if (!connection_) return false;
  // The checked request waits for the server's answer, and a combination another client holds
  // comes back as an error, giving false. A granted grab stays until it is ungrabbed or the client
  // disconnects.
  Reply<xcb_generic_error_t> error(
      xcb_request_check(connection_, xcb_grab_key_checked(connection_, 1, root(), modifiers, keycode,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
      &std::free);
  return error == nullptr;
}

std::uint16_t X11OtherClient::numLockMask() {
  const std::vector<std::uint8_t> numLock = keycodesFor(XK_Num_Lock);
  Reply<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr),
      &std::free);
  if (!reply || numLock.empty()) return XCB_MOD_MASK_2;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int perModifier = reply->keycodes_per_modifier;
  // Same walk as the grabber's: the modifier row that holds a Num Lock key gives its bit, and Mod2
  // is the answer otherwise.
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < perModifier; ++i) {
      if (std::find(numLock.begin(), numLock.end(), keycodes[modifier * perModifier + i]) != numLock.end())
        return static_cast<std::uint16_t>(1 << modifier);
    }
  }
  return XCB_MOD_MASK_2;
}

X11OtherClient::Trial X11OtherClient::tryGrab(std::uint32_t keysym, std::uint16_t modifiers) {
  Trial trial;
  if (!connection_) return trial;
  const std::uint16_t numLock = numLockMask();
  const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, numLock,
                                 static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLock)};
  // A granted grab is released at once, so the trial holds nothing afterwards. Example: one key
  // code whose four states the application holds gives tried 4 and refused 4.
  for (std::uint8_t keycode : keycodesFor(keysym)) {
    for (std::uint16_t lock : locks) {
      const auto mask = static_cast<std::uint16_t>(modifiers | lock);
      ++trial.tried;
      if (grab(keycode, mask)) {
        xcb_ungrab_key(connection_, keycode, root(), mask);
      } else {
        ++trial.refused;
      }
    }
  }
  xcb_flush(connection_);
  return trial;
}

bool X11OtherClient::tellPlace(std::uint32_t window, int x, int y, int width, int height) {
  if (!connection_) return false;
  // The event is sent in a buffer of the core protocol's 32 bytes.
  union {
    xcb_configure_notify_event_t event;
    char bytes[32];
  } told{};
  told.event.response_type = XCB_CONFIGURE_NOTIFY;
  told.event.event = window;
  told.event.window = window;
  told.event.above_sibling = XCB_WINDOW_NONE;
  told.event.x = static_cast<std::int16_t>(x);
  told.event.y = static_cast<std::int16_t>(y);
  told.event.width = static_cast<std::uint16_t>(width);
  told.event.height = static_cast<std::uint16_t>(height);
  const auto cookie =
      xcb_send_event_checked(connection_, 0, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, told.bytes);
  Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie), &std::free);
  // True when the server accepted the request, for example when the window exists.
  return !error;
}

}  // namespace qvtesting
