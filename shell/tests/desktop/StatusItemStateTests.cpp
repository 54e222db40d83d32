// The status item's state bits, colours, click rule and layout as tables.
#include <gtest/gtest.h>

#include <string>

#include "shell/MTStatusItemState.h"

namespace {

using namespace MTStatusItemLogic;

// Single-letter aliases for the four flags, so each table row reads as a bit combination. For
// example, B | P is a blinking item in its lit phase, and its integer is 4 + 16 = 20.
constexpr MTStatusItemState A = MTStatusItemStateFlag::Active;
constexpr MTStatusItemState B = MTStatusItemStateFlag::Blinking;
constexpr MTStatusItemState D = MTStatusItemStateFlag::Dark;
constexpr MTStatusItemState P = MTStatusItemStateFlag::BlinkPhase;

// The bits keep the values the item has always had.
static_assert(A.toInt() == 1 && B.toInt() == 4 && D.toInt() == 8 && P.toInt() == 16);

// Each row gives one state, whether the icon should then be white, and which cache key colorKey
// returns for it.
struct ColourCase {
  MTStatusItemState state;
  bool white;
  const char* key;
};

// The rows pin down a precedence. Dark gives "dark" whatever else is set. Otherwise Active, or
// Blinking together with BlinkPhase, gives "active". Every other state gives "normal". The icon is
// white exactly when the key is not "normal".
TEST(StatusItemState, ColourAndCacheKeyFollowTheBits) {
  const ColourCase cases[] = {
      {{}, false, "normal"},   {A, true, "active"},       {B, false, "normal"},  // blinking, dark phase
      {B | P, true, "active"},                                                   // blinking, lit phase
      {P, false, "normal"},                        // a phase without blinking means nothing
      {A | B, true, "active"}, {D, true, "dark"},  // dark wins over everything
      {D | A, true, "dark"},   {D | B | P, true, "dark"}, {A | B | D | P, true, "dark"},
  };
  for (const auto& c : cases) {
    // The trace prints the state as an integer, so a failing row shows up as, for example, "state
    // 20" for B | P.
    SCOPED_TRACE("state " + std::to_string(c.state.toInt()));
    EXPECT_EQ(iconIsWhite(c.state), c.white);
    EXPECT_STREQ(colorKey(c.state), c.key);
  }
}

// The step is a plain function pointer. Captureless lambdas convert to it, which is how withActive
// and withDarkAppearance get their bool argument fixed per row.
struct TransitionCase {
  const char* name;
  MTStatusItemState before;
  MTStatusItemState (*step)(MTStatusItemState);
  MTStatusItemState after;
};

// Each row checks that a transition changes only the bits it owns. stoppedBlinking clears both
// Blinking and BlinkPhase but keeps Dark and Active. afterBlinkTick flips BlinkPhase only when
// Blinking is set and Active is not.
TEST(StatusItemState, TransitionsTouchOnlyTheirBits) {
  const TransitionCase cases[] = {
      {"activate", B | D, [](MTStatusItemState s) { return withActive(s, true); }, A | B | D},
      {"deactivate", A | B | P, [](MTStatusItemState s) { return withActive(s, false); }, B | P},
      {"toggle on", D, toggledActive, A | D},
      {"toggle off", A | D, toggledActive, D},
      {"start blinking", A, startedBlinking, A | B},
      {"stop clears the phase too", B | P | D, stoppedBlinking, D},
      {"stop while not blinking", A, stoppedBlinking, A},
      {"tick flips the phase", B, afterBlinkTick, B | P},
      {"tick flips it back", B | P, afterBlinkTick, B},
      {"active never blinks", A | B, afterBlinkTick, A | B},
      {"active keeps its phase", A | B | P, afterBlinkTick, A | B | P},
      {"tick without blinking", D, afterBlinkTick, D},
      {"dark on", A, [](MTStatusItemState s) { return withDarkAppearance(s, true); }, A | D},
      {"dark again changes nothing", A | D, [](MTStatusItemState s) { return withDarkAppearance(s, true); },
       A | D},
      {"dark off", D | B, [](MTStatusItemState s) { return withDarkAppearance(s, false); }, B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole state is compared, so a stray bit set or cleared anywhere fails the row.
    EXPECT_EQ(c.step(c.before), c.after);
  }
}

TEST(StatusItemState, ABlinkingItemAlternatesUntilStoppedAndNeverStaysLit) {
  // Trace from the empty state: startedBlinking gives B. Tick 1 gives B | P, which is "active".
  // Tick 2 gives B, which is "normal". Ticks 3 and 4 repeat that, so the letters are "anan".
  MTStatusItemState state = startedBlinking({});
  std::string colours;
  for (int tick = 0; tick < 4; ++tick) {
    state = afterBlinkTick(state);
    // Only the first letter of each key is kept: 'a' for "active", 'n' for "normal".
    colours += colorKey(state)[0];
  }
  EXPECT_EQ(colours, "anan");
  state = afterBlinkTick(state);  // lit
  ASSERT_TRUE(iconIsWhite(state));
  state = stoppedBlinking(state);
  EXPECT_FALSE(iconIsWhite(state));
  // Stopping while lit must leave no bit at all, so the phase cannot keep the icon white.
  EXPECT_EQ(state, 0);
}

// Control must be the only one of Shift, Option, Command and CapsLock. Per the rows, bits below 16
// and bit 40 are ignored.
TEST(StatusItemState, OnlyControlAloneOpensTheMenu) {
  struct Case {
    const char* name;
    std::uint64_t flags;
    bool menu;
  };
  const Case cases[] = {
      {"plain", 0, false},
      {"control", MTEventModifierFlagControl, true},
      {"control with device bits below 16", MTEventModifierFlagControl | 0x0101, true},
      {"control and shift", MTEventModifierFlagControl | MTEventModifierFlagShift, false},
      {"control and option", MTEventModifierFlagControl | MTEventModifierFlagOption, false},
      {"control and command", MTEventModifierFlagControl | MTEventModifierFlagCommand, false},
      {"control with caps lock", MTEventModifierFlagControl | MTEventModifierFlagCapsLock, false},
      {"shift", MTEventModifierFlagShift, false},
      {"control with a high bit beyond 31", MTEventModifierFlagControl | (1ULL << 40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clickOpensMenu(c.flags), c.menu);
  }
}

TEST(StatusItemState, LayoutOfIconBadgeAndWidth) {
  struct Case {
    const char* name;
    // An empty size marks a missing icon or badge in these rows.
    QSizeF image;  // empty: no icon
    QSizeF text;   // empty: no badge
    QRectF imageRect;
    QRectF badgeRect;
    double length;
  };
  // In every row the item is 24 wide. A 16 × 16 icon alone sits at x = (24 − 16) / 2 = 4.
  const QRectF bounds24(0, 0, 24, MTStatusItemThickness);
  // With a badge the icon moves to x 3 and the badge starts at 22. Without an icon the badge
  // starts at 6. The width is the badge's right edge plus 6, never under 24, so 22 + 1 + 6 = 29,
  // while an item with no badge stays 24. Fractional text is rounded up to whole pixels: 10.4 ×
  // 13.5 becomes 11 × 14 at y 2, giving 22 + 11 + 6 = 39.
  const Case cases[] = {
      {"icon alone is centred", {16, 16}, {}, {4, 3, 16, 16}, {}, 24},
      {"odd sizes round to whole points", {15, 15}, {}, {5, 4, 15, 15}, {}, 24},
      // 16 + 6 + 30 + 6 = 58.
      {"a badge 30 wide after a 16-wide icon", {16, 16}, {30, 14}, {3, 3, 16, 16}, {22, 3, 30, 14}, 58},
      {"a badge without an icon counts the icon as 0", {}, {30, 14}, {}, {6, 3, 30, 14}, 42},
      {"a short badge keeps the base width", {16, 16}, {1, 14}, {3, 3, 16, 16}, {22, 3, 1, 14}, 29},
      {"no icon and no badge", {}, {}, {}, {}, 24},
      {"fractional text covers whole pixels", {16, 16}, {10.4, 13.5}, {3, 3, 16, 16}, {22, 2, 11, 14}, 39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool badge = !c.text.isEmpty();
    EXPECT_EQ(imageDrawingRect(bounds24, c.image, badge), c.imageRect);
    const QRectF badgeRect =
        badgeDrawingRect(bounds24, c.image.isEmpty() ? 0 : c.image.width(), c.text, badge);
    EXPECT_EQ(badgeRect, c.badgeRect);
    EXPECT_EQ(length(badgeRect), c.length);
  }
}

}  // namespace
