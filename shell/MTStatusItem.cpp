/*
 * Shows the application in the desktop tray through a QSystemTrayIcon and redraws that icon
 * whenever the item's state changes. Every setter ends in setNeedsDisplay, which queues a single
 * render() per event-loop turn; render draws the highlight, the badge and the tinted icon into an
 * image that becomes the tray icon. recalculateLength refreshes the cached icon and width and
 * posts a notification when the width moves. Tray clicks come in through trayActivated and are
 * turned into mouseDown or rightMouseDown, which either tell the delegate or open the menu.
 * frame() prefers the embedded icon window's place, then the tray's geometry, then a slot around
 * the last click.
 */
#include "shell/MTStatusItem.h"

#include <QtCore/QMetaObject>
#include <QtGui/QCursor>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include "engine/ZKTimer.h"
#include "platform/NotificationCenter.h"
#include "platform/desktop/EmbeddedWindowPlace.h"
#include "shell/MTStatusItemAppearance.h"
#include "uikit/NSImage+TintColor.h"

namespace {

// The base resource name; loadIcon tries the "@2x" variant first.
constexpr const char* kIconName = "icon-statusitem-normal";

// The application's icon image, at twice the resolution where the resources have it.
QImage loadIcon() {
  QImage sharp = zk_imageNamed(QStringLiteral("%1@2x").arg(QLatin1String(kIconName)));
  if (!sharp.isNull()) {
    // Marking the image as ratio 2 halves its device-independent size, so imageDrawingRect treats
    // it as the same size as the plain image.
    sharp.setDevicePixelRatio(2.0);
    return sharp;
  }
  return zk_imageNamed(QLatin1String(kIconName));
}

// The windows Qt makes for the tray icons it puts into an XEmbed tray, one for each shown icon.
QList<QWidget*> embeddedTrayIconWindows() {
  QList<QWidget*> found;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // The class is matched by its meta-object name only. When nothing matches, embeddedIcon_ stays
    // null and frame() falls back to the tray's geometry.
    if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0) found.append(widget);
  }
  return found;
}

}  // namespace

MTStatusItem::MTStatusItem(QObject* parent) : QObject(parent) {
  tray_ = new QSystemTrayIcon(this);
  connect(tray_, &QSystemTrayIcon::activated, this, &MTStatusItem::trayActivated);
  iconState_ = {};
  iconVisible_ = true;
  // The dark bit is set before the first image is picked, so the first tint already matches the
  // appearance.
  updateDarkModeState();
  currentImage_ = iconImage();
  // This sets length_ before the first render, since bounds() takes its width from it.
  recalculateLength();
  // The tray gets its first icon before it shows the item.
  tray_->setIcon(QIcon(QPixmap::fromImage(render(qApp->devicePixelRatio()))));
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    // Windows that exist before show() belong to other icons, so the new one is found by
    // difference.
    const auto before = embeddedTrayIconWindows();
    tray_->show();
    followEmbeddedIcon(before);
  }
}

void MTStatusItem::followEmbeddedIcon(const QList<QWidget*>& iconWindowsBefore) {
  // The icon's window is the one that came with this icon's show.
  for (QWidget* window : embeddedTrayIconWindows()) {
    // Only the first new window is taken. If none appears, as in a tray that does not embed,
    // nothing is set up.
    if (iconWindowsBefore.contains(window)) continue;
    embeddedIcon_ = window;
    window->installEventFilter(this);
    // Parented to the item, so it is deleted along with the item.
    embeddedPlace_ = new platform::EmbeddedWindowPlace(this);
    connect(embeddedPlace_, &platform::EmbeddedWindowPlace::geometryChanged, this,
            &MTStatusItem::frameDidChange);
    embeddedPlace_->setWindow(window->windowHandle());
    return;
  }
}

bool MTStatusItem::eventFilter(QObject* watched, QEvent* event) {
  // The icon's window gets a new native window when the tray comes back.
  if (watched == embeddedIcon_ && embeddedPlace_ &&
      (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange)) {
    // A new native window needs a new handle, or EmbeddedWindowPlace would keep following the old
    // one.
    embeddedPlace_->setWindow(embeddedIcon_->windowHandle());
  }
  // The filter only watches and never swallows the event.
  return QObject::eventFilter(watched, event);
}

MTStatusItem::~MTStatusItem() {
  // This stops further ticks; the tick also checks its weak pointer.
  if (blinkTimer_) blinkTimer_->invalidate();
  // Cuts the menu's closing handler, which captures this, so a later close of the menu cannot
  // reach the item.
  if (contextMenu_) disconnect(menuConnection_);
}

void MTStatusItem::setContextMenu(QMenu* menu) {
  // The old menu's closing no longer affects the item.
  if (contextMenu_) disconnect(menuConnection_);
  contextMenu_ = menu;
  if (menu) {
    // aboutToHide fires however the menu closes, so the highlight is always cleared here.
    menuConnection_ = connect(menu, &QMenu::aboutToHide, this, [this] {
      setActive(false);
      Q_EMIT menuDidClose();
    });
  }
}

void MTStatusItem::setIconVisible(bool visible) {
  iconVisible_ = visible;
  // A hidden icon makes iconImage() null, which changes the drawn content, so the length is
  // recomputed.
  recalculateLength();
}

void MTStatusItem::setIconState(MTStatusItemState state) {
  iconState_ = state;
  setNeedsDisplay();
}

void MTStatusItem::setActive(bool active) {
  // active_ drives render's highlight; the state bits drive the tint.
  active_ = active;
  setIconState(MTStatusItemLogic::withActive(iconState_, active));
}

void MTStatusItem::toggleActive() { setIconState(MTStatusItemLogic::toggledActive(iconState_)); }

void MTStatusItem::setBadge(const QString& badge) {
  badge_ = badge;
  recalculateLength();
  setNeedsDisplay();
}

void MTStatusItem::setBadgeFont(const std::optional<QFont>& font) {
  badgeFont_ = font;
  recalculateLength();
}

void MTStatusItem::startBlinking() {
  setIconState(MTStatusItemLogic::startedBlinking(iconState_));
  // configureBlinkTimer returns early when a timer exists, so repeated starts share one timer.
  configureBlinkTimer();
}

void MTStatusItem::stopBlinking() {
  if (blinkTimer_) {
    blinkTimer_->invalidate();
    // Dropping the pointer makes isBlinking() false.
    blinkTimer_.reset();
  }
  setIconState(MTStatusItemLogic::stoppedBlinking(iconState_));
}

void MTStatusItem::configureBlinkTimer() {
  if (blinkTimer_) return;
  QPointer<MTStatusItem> weakSelf(this);
  // This is a repeating timer; the weak pointer makes a tick after the item is gone do nothing,
  // and a tick that changes nothing causes no redraw.
  blinkTimer_ = ZKTimer::timerWithInterval(MTStatusItemBlinkInterval, true, [weakSelf](ZKTimer&) {
    if (!weakSelf) return;
    const MTStatusItemState next = MTStatusItemLogic::afterBlinkTick(weakSelf->iconState_);
    if (next != weakSelf->iconState_) weakSelf->setIconState(next);
  });
}

void MTStatusItem::updateDarkModeState() {
  const MTStatusItemState next = MTStatusItemLogic::withDarkAppearance(iconState_, isDarkMode());
  // Comparing first keeps render(), which calls this, from queuing a redraw every time.
  if (next != iconState_) setIconState(next);
}

bool MTStatusItem::isDarkMode() const { return MTStatusItemIsDarkAppearance(); }

void MTStatusItem::showMenu() {
  setActive(true);
  // The highlight is set before the check. The menu opens only with a delegate whose
  // menuShouldShow returns true, which the base class does not.
  if (!delegate_ || !delegate_->menuShouldShow() || !contextMenu_) return;
  const QPoint at = lastClickPosition_ ? *lastClickPosition_ : frame().bottomLeft();
  contextMenu_->popup(at);
}

void MTStatusItem::mouseDown(std::uint64_t modifierFlags, std::optional<QPoint> position) {
  // A call without a position keeps the previous click, so frame() and showMenu still have a
  // place.
  if (position) lastClickPosition_ = position;
  // When the flags call for the menu, the click is handled like a secondary click.
  if (MTStatusItemLogic::clickOpensMenu(modifierFlags)) {
    rightMouseDown(position);
    return;
  }
  if (delegate_) {
    delegate_->menuIconWasClicked();
  } else {
    // Without a delegate, showMenu returns before any popup, so the click only turns the highlight
    // on.
    showMenu();
  }
}

void MTStatusItem::rightMouseDown(std::optional<QPoint> position) {
  if (position) lastClickPosition_ = position;
  showMenu();
}

void MTStatusItem::trayActivated(QSystemTrayIcon::ActivationReason reason) {
  // The activation signal carries no position, so the cursor stands in for the click point.
  const QPoint at = QCursor::pos();
  switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:  // the second press of a double click is a click of its own
      mouseDown(modifierFlags(QGuiApplication::queryKeyboardModifiers()), at);
      break;
    case QSystemTrayIcon::Context:
      rightMouseDown(at);
      break;
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
      break;
  }
}

// Alt maps to the Option flag and Meta to the Command flag; for example Shift+Alt gives Shift |
// Option.
std::uint64_t MTStatusItem::modifierFlags(Qt::KeyboardModifiers modifiers) {
  std::uint64_t flags = 0;
  if (modifiers & Qt::ShiftModifier) flags |= MTEventModifierFlagShift;
  if (modifiers & Qt::ControlModifier) flags |= MTEventModifierFlagControl;
  if (modifiers & Qt::AltModifier) flags |= MTEventModifierFlagOption;
  if (modifiers & Qt::MetaModifier) flags |= MTEventModifierFlagCommand;
  return flags;
}

QImage MTStatusItem::iconImage() {
  if (!iconVisible_) return QImage();
  const QString key = QLatin1String(MTStatusItemLogic::colorKey(iconState_));
  // One tinted image is cached per colour key, so blinking between states does not re-tint each
  // time.
  if (auto cached = iconCache_.constFind(key); cached != iconCache_.constEnd()) return *cached;
  const QColor tint = MTStatusItemLogic::iconIsWhite(iconState_) ? QColor(Qt::white) : QColor(Qt::black);
  QImage tinted = zk_imageWithTintColor(loadIcon(), tint);
  // A null result is not cached, so a missing icon is looked up again on the next call.
  if (!tinted.isNull()) iconCache_.insert(key, tinted);
  return tinted;
}

QRectF MTStatusItem::imageDrawingRect() const {
  // The device-independent size makes a @2x icon take the same room as a plain one.
  const QSizeF size = currentImage_.isNull() ? QSizeF() : currentImage_.deviceIndependentSize();
  return MTStatusItemLogic::imageDrawingRect(bounds(), size, !badge_.isEmpty());
}

QRectF MTStatusItem::badgeDrawingRect() const {
  if (badge_.isEmpty()) return QRectF();
  const QFontMetricsF metrics(badgeFont_ ? *badgeFont_ : QGuiApplication::font());
  const QSizeF text = metrics.size(Qt::TextSingleLine, badge_);
  const double imageWidth = currentImage_.isNull() ? 0.0 : currentImage_.deviceIndependentSize().width();
  // The badge rectangle starts after the image's width within the bounds.
  return MTStatusItemLogic::badgeDrawingRect(bounds(), imageWidth, text, true);
}

void MTStatusItem::recalculateLength() {
  currentImage_ = iconImage();
  const double previous = length_;
  length_ = MTStatusItemLogic::length(badgeDrawingRect());
  // The notification is posted only on a real change, compared exactly as doubles.
  if (length_ != previous) {
    platform::NotificationCenter::defaultCenter().postNotificationName(
        MTStatusItemLengthDidChangeNotification, this, this);
  }
  setNeedsDisplay();
}

QImage MTStatusItem::render(double devicePixelRatio) {
  // Dark state and image are refreshed first, so an appearance change shows up at draw time.
  updateDarkModeState();
  currentImage_ = iconImage();
  const QRectF area = bounds();
  // The pixel size is the bounds times the ratio; bounds of 30 by 22 at ratio 2 give 60 by 44
  // pixels.
  QImage image((area.size() * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the painter works in points, matching bounds() and the drawing rectangles.
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  if (active_) {
    // The highlighted background of an open menu or a key window.
    painter.setPen(Qt::NoPen);
    painter.setBrush(MTStatusItemHighlightColor());
    // The highlight is inset one point on each side and has 4-point corners.
    painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), 4, 4);
  }
  if (!badge_.isEmpty()) {
    painter.save();
    // The dark flag chooses the badge colour.
    const QColor color = iconState_.testFlag(MTStatusItemStateFlag::Dark) ? badgeColorDark_ : badgeColor_;
    if (color.isValid() && badgeFont_) {
      painter.setFont(*badgeFont_);
      painter.setPen(color);
    } else {
      // Without both a colour and a font the text takes the plain defaults.
      painter.setFont(QGuiApplication::font());
      painter.setPen(QGuiApplication::palette().color(QPalette::WindowText));
    }
    painter.drawText(badgeDrawingRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, badge_);
    painter.restore();
  }
  if (!currentImage_.isNull()) {
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    // The image is drawn after the badge, so where they overlap the icon is on top.
    painter.drawImage(imageDrawingRect(), currentImage_);
    painter.restore();
  }
  painter.end();
  return image;
}

void MTStatusItem::setNeedsDisplay() {
  // Further changes in the same turn only ride on the redraw already queued.
  if (redrawPending_) return;
  redrawPending_ = true;
  // Several changes in one turn of the loop give one new tray icon.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag is cleared before rendering, so a change made during render queues a fresh
        // redraw.
        redrawPending_ = false;
        QScreen* where = screen();
        // The item's screen ratio is used when the frame is known, otherwise the application's.
        const double ratio = where ? where->devicePixelRatio() : qApp->devicePixelRatio();
        tray_->setIcon(QIcon(QPixmap::fromImage(render(ratio))));
        Q_EMIT didRedraw();
      },
      Qt::QueuedConnection);
}

bool MTStatusItem::isInTray() const { return QSystemTrayIcon::isSystemTrayAvailable() && tray_->isVisible(); }

QRect MTStatusItem::frame() const {
  if (isInTray()) {
    if (embeddedIcon_) {
      // Qt's own account of an embedded window is its place inside the tray: the server tells.
      if (auto place = embeddedPlace_->geometry()) return *place;
    } else {
      const QRect slot = tray_->geometry();
      // An invalid or empty tray slot is ignored.
      if (slot.isValid() && !slot.isEmpty()) return slot;
    }
  }
  if (lastClickPosition_) {
    // A slot of the item's size around the click.
    const int width = int(length_);
    const int height = int(MTStatusItemThickness);
    // Width is truncated to int. For example, length 30, thickness 22 and a click at (100, 10)
    // give QRect(85, -1, 30, 22).
    return QRect(lastClickPosition_->x() - width / 2, lastClickPosition_->y() - height / 2, width, height);
  }
  return QRect();
}

QScreen* MTStatusItem::screen() const {
  const QRect where = frame();
  // An empty frame means the position is unknown, so no screen is guessed.
  if (where.isEmpty()) return nullptr;
  if (QScreen* found = QGuiApplication::screenAt(where.center())) return found;
  // A centre that lies off every screen falls back to the primary screen.
  return QGuiApplication::primaryScreen();
}
