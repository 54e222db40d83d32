/*
 * Registers hot keys as key grabs on the first screen's root window over Qt's own xcb connection,
 * and reports their presses and releases to the handler from a native event filter.
 * applicationGrabber builds the grabber and installs the filter, and the constructor works out
 * which modifier bits are lock keys. grab grabs every key code that makes the keysym under each of
 * the four Caps Lock and Num Lock states and keeps them in grabs_ under the caller's id. The
 * filter matches presses against grabs_ and records them in pressed_, so that each release reaches
 * the same id.
 */
#include "platform/desktop/ZKX11HotKeyGrabber.h"

#include <QtGui/qguiapplication_platform.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <QtGui/QGuiApplication>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/ThreadChecks.h"

namespace {

// Error domain of this file's failures: code 2 means no key makes the symbol, code 3 means a grab
// was refused.
constexpr const char* kHotKeyErrorDomain = "ZKHotKeyErrorDomain";

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

std::shared_ptr<ZKX11HotKeyGrabber> ZKX11HotKeyGrabber::applicationGrabber() {
  QV_ASSERT_MAIN_THREAD();
  auto* application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = application ? application->connection() : nullptr;
  if (!connection) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return nullptr;
  // Only the first screen's root is grabbed on, and the filter ignores key events for any other
  // window.
  auto grabber = std::shared_ptr<ZKX11HotKeyGrabber>(new ZKX11HotKeyGrabber(connection, screens.data->root));
  QCoreApplication::instance()->installNativeEventFilter(grabber.get());
  return grabber;
}

ZKX11HotKeyGrabber::ZKX11HotKeyGrabber(xcb_connection_t* connection, std::uint32_t root)
    : connection_(connection), root_(root) {
  // Computed once, so a keyboard map changed later, such as Num Lock moved to another modifier, is
  // not read again.
  lockMasks_ = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLockMask());
}

ZKX11HotKeyGrabber::~ZKX11HotKeyGrabber() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  for (const auto& [id, grabs] : grabs_) release(grabs);
  // Ungrab requests are unchecked and sit in the output buffer until this flush sends them.
  xcb_flush(connection_);
}

std::vector<std::uint8_t> ZKX11HotKeyGrabber::keycodesForKeysym(std::uint32_t keysym) const {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const int first = setup->min_keycode;
  // Asks for every key code at once: a min of 8 and a max of 255 give 248 rows, each of
  // keysyms_per_keycode entries.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> reply(
      xcb_get_keyboard_mapping_reply(
          connection_,
          xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
          nullptr),
      &std::free);
  std::vector<std::uint8_t> keycodes;
  if (!reply || reply->keysyms_per_keycode == 0) return keycodes;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  const int perKey = reply->keysyms_per_keycode;
  // The length check keeps reads inside the reply if it holds fewer rows than asked for; a match
  // in row key is key code first + key.
  for (int key = 0; key < count && (key + 1) * perKey <= length; ++key) {
    // Only the first two columns (plain and shifted) say which key this is.
    for (int column = 0; column < std::min(perKey, 2); ++column) {
      if (keysyms[key * perKey + column] == keysym) {
        keycodes.push_back(static_cast<std::uint8_t>(first + key));
        break;
      }
    }
  }
  return keycodes;
}

std::uint16_t ZKX11HotKeyGrabber::numLockMask() const {
  const std::vector<std::uint8_t> numLock = keycodesForKeysym(XK_Num_Lock);
  Reply<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr),
      &std::free);
  if (!reply || numLock.empty()) return XCB_MOD_MASK_2;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int perModifier = reply->keycodes_per_modifier;
  if (xcb_get_modifier_mapping_keycodes_length(reply.get()) < 8 * perModifier) return XCB_MOD_MASK_2;
  // The reply has eight rows (Shift, Lock, Control, Mod1 to Mod5) of perModifier key codes each;
  // the row holding a Num Lock key gives its bit, e.g. row 4 gives 1 << 4, which is Mod2.
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < perModifier; ++i) {
      for (std::uint8_t keycode : numLock) {
        if (keycodes[modifier * perModifier + i] == keycode) return static_cast<std::uint16_t>(1 << modifier);
      }
    }
  }
  return XCB_MOD_MASK_2;
}

bool ZKX11HotKeyGrabber::grab(std::uint64_t id, std::uint32_t keysym, std::uint16_t modifiers,
                              platform::Error* error) {
  QV_ASSERT_MAIN_THREAD();
  const std::vector<std::uint8_t> keycodes = keycodesForKeysym(keysym);
  if (keycodes.empty()) {
    return platform::fail(error, platform::Error::make(kHotKeyErrorDomain, 2,
                                                       "No key of the keyboard makes the hot key's symbol."));
  }
  // lockMasks_ is Lock plus Num Lock's bit, so removing Lock leaves Num Lock's bit.
  const std::uint16_t numLock = static_cast<std::uint16_t>(lockMasks_ & ~XCB_MOD_MASK_LOCK);
  const std::uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLock,
                                    static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLock)};
  std::vector<Grab> grabs;
  std::vector<xcb_void_cookie_t> cookies;
  // Makes one grab per key code and lock state, so a keysym made by two keys gives eight grabs;
  // all are sent before any is checked.
  for (std::uint8_t keycode : keycodes) {
    for (std::uint16_t variant : variants) {
      const auto mask = static_cast<std::uint16_t>(modifiers | variant);
      grabs.push_back({keycode, mask});
      cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
  }
  bool refused = false;
  // Each check waits for the server's answer to that request; a combination another client already
  // holds comes back as an error.
  for (auto cookie : cookies) {
    if (Reply<xcb_generic_error_t> failure(xcb_request_check(connection_, cookie), &std::free); failure)
      refused = true;
  }
  if (refused) {
    // All or nothing: a key that fires only with Caps Lock off would be worse than none.
    release(grabs);
    xcb_flush(connection_);
    return platform::fail(
        error, platform::Error::make(kHotKeyErrorDomain, 3, "Another program already uses this hot key."));
  }
  grabs_[id] = std::move(grabs);
  return true;
}

void ZKX11HotKeyGrabber::release(const std::vector<Grab>& grabs) {
  // Sends unchecked ungrab requests without flushing; every caller flushes afterwards.
  for (const auto& grab : grabs) xcb_ungrab_key(connection_, grab.keycode, root_, grab.modifiers);
}

void ZKX11HotKeyGrabber::ungrab(std::uint64_t id) {
  QV_ASSERT_MAIN_THREAD();
  auto found = grabs_.find(id);
  if (found == grabs_.end()) return;
  release(found->second);
  grabs_.erase(found);
  // Forgets presses still held under this id, so their releases are not reported for a hot key
  // that is gone.
  std::erase_if(pressed_, [id](const auto& entry) { return entry.second == id; });
  xcb_flush(connection_);
}

bool ZKX11HotKeyGrabber::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !message) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // Clearing the top bit treats events that other clients sent, which the server marks with that
  // bit, like real ones.
  const std::uint8_t type = event->response_type & 0x7F;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  // Press and release events share one layout.
  const auto* key = static_cast<const xcb_key_press_event_t*>(message);
  if (key->event != root_) return false;
  std::optional<std::uint64_t> fired;
  if (type == XCB_KEY_RELEASE) {
    // The press made the grab active: its release belongs to it whatever modifiers are still held
    // (people let go of the modifiers first as often as not).
    auto active = pressed_.find(key->detail);
    if (active == pressed_.end()) return false;
    fired = active->second;
    pressed_.erase(active);
  } else {
    // Lock bits and the bits above the low byte are dropped before comparing. Example: with
    // Control+Mod1 grabbed, lockMasks_ 0x12 and Num Lock on, a state of 0x1C becomes 0x0C, and so
    // does the grab's 0x1C variant.
    const auto state = static_cast<std::uint16_t>(key->state & ~lockMasks_ & 0xFF);
    for (const auto& [id, grabs] : grabs_) {
      for (const auto& grab : grabs) {
        if (grab.keycode == key->detail &&
            static_cast<std::uint16_t>(grab.modifiers & ~lockMasks_) == state) {
          // There is no break, so when several ids match, the last one in id order wins.
          fired = id;
        }
      }
    }
    if (fired) pressed_[key->detail] = *fired;
  }
  if (!fired) return false;
  // Called after the search: the handler may register or unregister hot keys.
  if (handler_) handler_(*fired, type == XCB_KEY_PRESS);
  // Returning true consumes the event, so Qt does not also deliver the grabbed key to its windows.
  return true;
}
