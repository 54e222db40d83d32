/*
 * Pure functions over the status item's flag set and layout, each taking values and returning new
 * ones without mutating anything. The blink steps only act after startedBlinking has set the
 * blinking bit, and the icon colour and cache key both come from the shared lit test. The badge
 * rectangle from badgeDrawingRect feeds length, which sets the item's width.
 */
#include "shell/MTStatusItemState.h"

#include <algorithm>
#include <cmath>

#include "uikit/ZKDesignGeometry.h"

namespace MTStatusItemLogic {

using Flag = MTStatusItemStateFlag;

MTStatusItemState withActive(MTStatusItemState state, bool active) {
  return state.setFlag(Flag::Active, active);
}

MTStatusItemState toggledActive(MTStatusItemState state) { return state ^ Flag::Active; }

MTStatusItemState startedBlinking(MTStatusItemState state) { return state | Flag::Blinking; }

MTStatusItemState stoppedBlinking(MTStatusItemState state) {
  // Clearing the phase too means a later startedBlinking always begins in the unlit half.
  return state & ~MTStatusItemState(Flag::Blinking | Flag::BlinkPhase);
}

MTStatusItemState afterBlinkTick(MTStatusItemState state) {
  // While active the phase stays frozen; the icon is lit anyway.
  if (!state.testFlag(Flag::Active) && state.testFlag(Flag::Blinking)) return state ^ Flag::BlinkPhase;
  return state;
}

MTStatusItemState withDarkAppearance(MTStatusItemState state, bool dark) {
  return state.setFlag(Flag::Dark, dark);
}

namespace {

bool isLit(MTStatusItemState state) {
  // Blinking with the phase clear is the unlit half of a blink, so both bits are needed.
  return state.testFlag(Flag::Active) || state.testFlags(Flag::Blinking | Flag::BlinkPhase);
}

}  // namespace

bool iconIsWhite(MTStatusItemState state) { return isLit(state) || state.testFlag(Flag::Dark); }

const char* colorKey(MTStatusItemState state) {
  // Dark takes precedence, so an active dark item still gets "dark".
  if (state.testFlag(Flag::Dark)) return "dark";
  return isLit(state) ? "active" : "normal";
}

bool clickOpensMenu(std::uint64_t modifierFlags) {
  // Only the device-independent modifier bits (16 to 31) count.
  return (modifierFlags & 0xFFFF0000ULL) == MTEventModifierFlagControl;
}

QRectF imageDrawingRect(const QRectF& bounds, QSizeF imageSize, bool hasBadge) {
  if (imageSize.isEmpty()) return QRectF();
  // Centred in the bounds either way up, so no y-up restatement is needed for the centred case.
  const double x =
      hasBadge ? MTStatusItemIconMargin : std::round(bounds.center().x() - imageSize.width() / 2);
  // For example, a height of 22 and an image 16 high give y = round(11 − 8) = 3.
  const double y = std::round(bounds.center().y() - imageSize.height() / 2);
  return QRectF(QPointF(x, y), imageSize);
}

QRectF badgeDrawingRect(const QRectF& bounds, double imageWidth, QSizeF textSize, bool hasBadge) {
  if (!hasBadge) return QRectF();
  const double x = imageWidth + MTStatusItemIconMargin + MTStatusItemBadgeGap;
  // Stated with y growing upwards in the item: one point above the centred position.
  const double designY = std::ceil(bounds.height() / 2 - textSize.height() / 2) + 1.0;
  const QRectF design(x, designY, textSize.width(), textSize.height());
  const QRectF rect = ZKDesignGeometry::toQt(design, bounds.height());
  // On whole pixels, covering the measured text.
  const double left = std::floor(rect.left());
  const double top = std::floor(rect.top());
  return QRectF(left, top, std::ceil(rect.right()) - left, std::ceil(rect.bottom()) - top);
}

double length(const QRectF& badgeRect) {
  const double wanted =
      badgeRect.isNull() ? MTStatusItemBaseLength : badgeRect.right() + MTStatusItemTrailingMargin;
  // For example, a badge ending at 40 gives 46, while a narrow badge still gets 24.
  return std::round(std::max(MTStatusItemBaseLength, wanted));
}

}  // namespace MTStatusItemLogic
