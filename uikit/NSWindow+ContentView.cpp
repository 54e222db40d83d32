#include <QtCore/QPropertyAnimation>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QWidget>
#include <algorithm>

#include "uikit/NSWindow+ContentView.h"
#include "uikit/ZKDesignGeometry.h"
#include "uikit/ZKYosemiteWindow.h"

namespace {
constexpr const char* kMinimumSizeProperty = "zkResizableMinimumSize";
constexpr const char* kMaximumSizeProperty = "zkResizableMaximumSize";
constexpr const char* kFrameAnimationName = "zkContentSizeAnimation";

const QWidget* contentViewOf(const QWidget* window) {
  if (auto* yosemite = qobject_cast<const ZKYosemiteWindow*>(window)) return yosemite->contentView();
  return window;
}

QRect newGeometry(const QWidget* window, QSizeF size, double borderThickness) {
  const QWidget* content = contentViewOf(window);
  const QSizeF current = content ? QSizeF(content->size()) : QSizeF(0, 0);
  const QRectF frame =
      ZKDesignGeometry::frameForContentSize(QRectF(window->geometry()), current, size, borderThickness);
  return frame.toRect();
}

// Keeps a window's new geometry, with the frame the window manager draws around it, within the work
// area of its screen (the screen without panels and trays): a window that grows about its centre or
// below its top edge moves away from the edge it would cross. A window larger than the area keeps its
// top left corner in it.
QRect keptOnScreen(const QWidget* window, const QRect& geometry) {
  QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
  if (!screen) screen = window->screen();
  if (!screen) return geometry;
  const QRect area = screen->availableGeometry();
  // The window manager's frame is known once the window is shown; a hidden window is kept in by its
  // inside alone.
  QMargins decorations;
  if (window->isVisible()) {
    const QRect inside = window->geometry();
    const QRect frame = window->frameGeometry();
    decorations =
        QMargins(std::max(0, inside.left() - frame.left()), std::max(0, inside.top() - frame.top()),
                 std::max(0, frame.right() - inside.right()), std::max(0, frame.bottom() - inside.bottom()));
  }
  QRect outer = geometry.marginsAdded(decorations);
  if (outer.right() > area.right()) outer.moveRight(area.right());
  if (outer.bottom() > area.bottom()) outer.moveBottom(area.bottom());
  if (outer.left() < area.left()) outer.moveLeft(area.left());
  if (outer.top() < area.top()) outer.moveTop(area.top());
  return outer.marginsRemoved(decorations);
}

void applyGeometry(QWidget* window, const QRect& wanted, bool animated, int milliseconds) {
  // A change in progress is replaced by the new one.
  if (auto* running = window->findChild<QPropertyAnimation*>(QLatin1String(kFrameAnimationName))) {
    running->stop();
    running->deleteLater();
  }
  if (!window->isVisible() && !window->testAttribute(Qt::WA_Moved)) {
    // Never placed yet: the window manager places it when it is first shown, so only its size is
    // set. Placing it from its unset origin would put it partly off the screen, title bar included.
    window->resize(wanted.size());
    return;
  }
  // A shown window stays on its screen as it changes; a hidden one is kept in when it is shown
  // (zk_keepOnScreen), as its size may pass through larger values meanwhile.
  const QRect geometry = window->isVisible() ? keptOnScreen(window, wanted) : wanted;
  if (!animated || !window->isVisible()) {
    window->setGeometry(geometry);
    window->update();
    return;
  }
  auto* animation = new QPropertyAnimation(window, "geometry", window);
  animation->setObjectName(QLatin1String(kFrameAnimationName));
  animation->setDuration(milliseconds);
  animation->setEndValue(geometry);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}
}  // namespace

QSizeF zk_contentSize(const QWidget* window) {
  const QWidget* content = contentViewOf(window);
  if (!content) return QSizeF(0, -37);
  return QSizeF(content->width(), content->height() - 37);
}

void zk_setContentSize(QWidget* window, QSizeF size, bool animated, double borderThickness) {
  if (!window) return;
  applyGeometry(window, newGeometry(window, size, borderThickness), animated, 100);
}

void zk_originalSetContentSize(QWidget* window, QSizeF size, bool) {
  if (!window) return;
  applyGeometry(window, newGeometry(window, size, 0), false, 0);
}

void zk_keepOnScreen(QWidget* window) {
  if (!window) return;
  const QRect kept = keptOnScreen(window, window->geometry());
  if (kept != window->geometry()) window->setGeometry(kept);
}

bool zk_isResizable(const QWidget* window) { return window->minimumSize() != window->maximumSize(); }

void zk_setResizable(QWidget* window, bool resizable) {
  if (!window || resizable == zk_isResizable(window)) return;
  if (!resizable) {
    window->setProperty(kMinimumSizeProperty, window->minimumSize());
    window->setProperty(kMaximumSizeProperty, window->maximumSize());
    window->setFixedSize(window->size());
    return;
  }
  const QVariant minimum = window->property(kMinimumSizeProperty);
  const QVariant maximum = window->property(kMaximumSizeProperty);
  window->setMinimumSize(minimum.isValid() ? minimum.toSize() : QSize(0, 0));
  window->setMaximumSize(maximum.isValid() ? maximum.toSize() : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

bool zk_isFullScreen(const QWidget* window) {
  return window && (window->windowState() & Qt::WindowFullScreen);
}
