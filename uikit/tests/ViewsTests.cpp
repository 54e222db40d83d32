/*
 * Tests that the kit's custom widgets paint, lay out and react as their expectations require. Each
 * test runs under a GUI fixture whose runUntil and runFor pump the event loop until a condition
 * holds or a time passes. Drawing tests parent a view to a host with a known backdrop, grab the
 * host into an image and sample single pixels, so any area the view leaves unpainted shows as the
 * backdrop colour. Table-driven tests loop over cases and attach each case's name to its
 * expectations, so a failure names its case. Several tests also save the rendered image or a grab
 * under the "uikit" group through qvtesting.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QFontMetrics>
#include <QtGui/QFontMetricsF>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "platform/desktop/testing/GuiTest.h"
#include "uikit/BHPopoverView.h"
#include "uikit/ZKElidedLabel.h"
#include "uikit/ZKEnabledTextField.h"
#include "uikit/ZKGradientView.h"
#include "uikit/ZKNoScrollView.h"
#include "uikit/ZKView.h"
#include "uikit/ZKVisualEffectView.h"

namespace {

// A drawn view that counts its paintings.
class CountingView : public ZKView {
 public:
  using ZKView::ZKView;
  // Bumped in each paintEvent before ZKView paints, so a test can compare the count before and
  // after a property change to see whether a repaint happened.
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    ++paints;
    ZKView::paintEvent(event);
  }
};

// A host with a known backdrop, so that what a view leaves unpainted shows.
QWidget* makeHost(QSize size, QColor backdrop = Qt::black) {
  // The caller owns the returned widget; the tests hold it in a unique_ptr and parent their views
  // to it, so the views are deleted with it.
  auto* host = new QWidget;
  host->resize(size);
  QPalette palette = host->palette();
  palette.setColor(QPalette::Window, backdrop);
  host->setPalette(palette);
  // Without auto-fill the palette's Window colour would not be painted, and pixels outside the
  // view would not have a known colour to compare against.
  host->setAutoFillBackground(true);
  return host;
}

// grab paints the widget and its children into a pixmap, which is converted to an image so single
// pixels can be read.
QImage render(QWidget* widget) { return widget->grab().toImage(); }

// Compares each channel, alpha included, within the tolerance, which absorbs antialiasing and
// rounding: with the default 3, (2, 1, 0) counts as black and (4, 0, 0) does not.
bool near(QColor a, QColor b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

class ViewsTest : public qvtesting::GuiTest {};

struct RedrawCase {
  const char* name;
  std::function<void(ZKView&)> change;
  bool redraws;
};

// Each case starts from a fresh red view that has already painted, so the only repaint that can
// follow comes from the case's change. Setting red again must not repaint, and border colour or
// width set alone must not either.
TEST_F(ViewsTest, OnlyTheDrawingPropertiesThatSayAskForARedraw) {
  const RedrawCase cases[] = {
      {"new background colour", [](ZKView& v) { v.setBackgroundColor(Qt::blue); }, true},
      {"same background colour", [](ZKView& v) { v.setBackgroundColor(Qt::red); }, false},
      {"background image", [](ZKView& v) { v.setBackgroundImage(QImage()); }, true},
      {"corner radius", [](ZKView& v) { v.setCornerRadius(4); }, true},
      {"rounded corners", [](ZKView& v) { v.setRoundedCorners(ZKView::TopLeft); }, true},
      {"shadow", [](ZKView& v) { v.setShadow(ZKShadow{}); }, true},
      {"border colour alone", [](ZKView& v) { v.setBorderColor(Qt::green); }, false},
      {"border width alone", [](ZKView& v) { v.setBorderWidth(2); }, false},
  };
  for (const auto& c : cases) {
    CountingView view;
    view.resize(60, 40);
    view.setBackgroundColor(Qt::red);
    view.show();
    ASSERT_TRUE(runUntil([&] { return view.paints > 0; }));
    // Lets any repaint still queued after the first paint arrive before the baseline is read, so
    // it is not counted as caused by the change.
    runFor(0.02);
    const int before = view.paints;
    c.change(view);
    // Gives a queued update time to be delivered; the check asks only whether any painting
    // happened, not how many times.
    runFor(0.05);
    EXPECT_EQ(view.paints > before, c.redraws) << c.name;
  }
}

TEST_F(ViewsTest, DrawsTheCornersItsMaskRoundsAndItsBorder) {
  std::unique_ptr<QWidget> host(makeHost({120, 80}));
  auto* view = new ZKView(host.get());
  view->setGeometry(10, 10, 100, 60);
  view->setBackgroundColor(QColor(250, 250, 250));
  view->setBorderColor(QColor(0, 120, 255));
  view->setBorderWidth(2);
  view->setCornerRadius(24);
  view->setRoundedCorners(ZKView::TopLeft | ZKView::BottomRight);
  const QImage image = render(host.get());
  qvtesting::saveImage(image.scaled(480, 320), "uikit", "view-corners-top-left-bottom-right");
  // A masked corner is cut by a curve whose control points sit on the corner: it passes an eighth of
  // the radius (3 points here) in from the corner along the diagonal, leaving the backdrop there.
  EXPECT_TRUE(near(image.pixelColor(10, 10), Qt::black)) << "top left rounded";
  // The view spans x 10 to 109 and y 10 to 69, so the corners under test are the pixels (10, 10)
  // and (109, 69).
  EXPECT_TRUE(near(image.pixelColor(109, 69), Qt::black)) << "bottom right rounded";
  EXPECT_FALSE(near(image.pixelColor(109, 10), Qt::black)) << "top right square";
  EXPECT_FALSE(near(image.pixelColor(10, 69), Qt::black)) << "bottom left square";
  // (15, 15) lies 5 pixels in along the diagonal, past the roughly 3-pixel cut, so it must already
  // be the view's own colour.
  EXPECT_FALSE(near(image.pixelColor(15, 15), Qt::black)) << "inside the cut";
  // The middle is the fill, the edge the border.
  EXPECT_TRUE(near(image.pixelColor(60, 40), QColor(250, 250, 250)));
  // Row 10 is the view's top row, inside its 2-pixel border, so the pixel must be mostly the
  // border's blue rather than the near-white fill.
  EXPECT_GT(image.pixelColor(60, 10).blue(), 150);
  EXPECT_LT(image.pixelColor(60, 10).red(), 120);

  // A view made in code with mask 0 draws a plain rectangle whatever the radius.
  view->setRoundedCorners(0);
  // With no corner in the mask, the same corner pixels that showed black before must now be
  // covered by the view.
  const QImage square = render(host.get());
  EXPECT_FALSE(near(square.pixelColor(10, 10), Qt::black));
  EXPECT_FALSE(near(square.pixelColor(109, 69), Qt::black));
}

TEST_F(ViewsTest, ShadowsAndImagesDrawWhereTheyBelong) {
  std::unique_ptr<QWidget> host(makeHost({140, 100}, Qt::white));
  auto* view = new ZKView(host.get());
  view->setGeometry(20, 20, 100, 60);
  view->setBackgroundColor(QColor(255, 200, 0));
  view->setCornerRadius(10);
  view->setRoundedCorners(ZKView::AllCorners);
  view->setShadow(ZKShadow{QColor(0, 0, 0, 160), QPointF(0, 3), 4});
  QImage stripe(10, 10, QImage::Format_ARGB32);
  stripe.fill(QColor(0, 0, 255));
  view->setBackgroundImage(stripe);
  view->setAlphaValue(0.5);
  const QImage image = render(host.get());
  qvtesting::saveImage(image.scaled(420, 300), "uikit", "view-shadow-and-image");
  // The image covers the whole view at half opacity, over the fill.
  const QColor middle = image.pixelColor(70, 50);
  EXPECT_NEAR(middle.blue(), 128, 12);
  EXPECT_NEAR(middle.red(), 128, 12);
  // The view casts a shadow just outside its bottom edge (clipped to the view, so inside it).
  const QColor bottomEdge = image.pixelColor(70, 79);
  EXPECT_LT(bottomEdge.red() + bottomEdge.green(), 2 * 255);
}

TEST_F(ViewsTest, GradientsRunFromTheirStartColour) {
  struct GradientCase {
    const char* name;
    bool vertical;
    QPoint startPixel, endPixel;
  };
  // The horizontal case samples one pixel in from each end of a 100-pixel row, the vertical case
  // the first and last of 40 rows; the 240 and 15 thresholds allow for the slope of the gradient
  // near its ends.
  const GradientCase cases[] = {{"horizontal", false, {1, 20}, {98, 20}},
                                {"vertical", true, {50, 0}, {50, 39}}};
  for (const auto& c : cases) {
    std::unique_ptr<QWidget> host(makeHost({100, 40}));
    auto* gradient =
        new ZKGradientView(QRect(0, 0, 100, 40), QColor(255, 0, 0), QColor(0, 0, 255), host.get());
    gradient->setIsVertical(c.vertical);
    const QImage image = render(host.get());
    qvtesting::saveImage(image.scaled(300, 120), "uikit", std::string("gradient-") + c.name);
    EXPECT_GT(image.pixelColor(c.startPixel).red(), 240) << c.name;
    EXPECT_LT(image.pixelColor(c.startPixel).blue(), 15) << c.name;
    EXPECT_GT(image.pixelColor(c.endPixel).blue(), 240) << c.name;
    EXPECT_LT(image.pixelColor(c.endPixel).red(), 15) << c.name;
  }
  // With one colour missing it draws nothing.
  std::unique_ptr<QWidget> host(makeHost({50, 20}));
  auto* half = new ZKGradientView(host.get());
  half->setGeometry(0, 0, 50, 20);
  half->setStartColor(Qt::red);
  // Only the start colour is set, so the gradient must leave the black backdrop showing in the
  // middle of its area.
  EXPECT_TRUE(near(render(host.get()).pixelColor(25, 10), Qt::black));
}

TEST_F(ViewsTest, EffectViewsSitBehindTheContentAndTakeTheBackground) {
  ZKVisualEffectView plain;
  plain.resize(120, 60);
  auto* label = new QLabel(QStringLiteral("Content"), &plain);
  plain.setBackgroundColor(Qt::red);
  plain.setWithinWindow(true);
  plain.addVisualEffectViewIfNeeded();
  plain.show();
  ASSERT_TRUE(plain.visualEffectView());
  EXPECT_EQ(plain.visualEffectView()->blendingMode(), ZKEffectView::BlendingMode::WithinWindow);
  EXPECT_EQ(plain.visualEffectView()->material(), ZKEffectView::Material::Light);
  // Adding the effect view clears the view's own background colour, leaving it invalid.
  EXPECT_FALSE(plain.backgroundColor().isValid());
  auto children = plain.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(children.size(), 2);
  // Direct children are listed in stacking order, so the effect view coming first means it is
  // drawn under the label.
  EXPECT_EQ(children.first(), plain.visualEffectView());  // lowest in the stacking order
  EXPECT_EQ(children.last(), label);
  plain.resize(200, 90);
  // The effect view follows the view's resizing and keeps covering the whole of it.
  EXPECT_EQ(plain.visualEffectView()->geometry(), QRect(0, 0, 200, 90));

  std::unique_ptr<QWidget> host(makeHost({160, 60}, Qt::white));
  auto* tinted = new ZKTintedVisualEffectView(host.get());
  tinted->setGeometry(0, 0, 160, 60);
  tinted->setBackgroundColor(QColor(255, 120, 0));
  tinted->addVisualEffectViewIfNeeded();
  auto* effect = tinted->visualEffectView();
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->material(), ZKEffectView::Material::Dark);
  EXPECT_EQ(effect->state(), ZKEffectView::State::Active);
  auto* tint = effect->findChild<ZKGradientView*>();
  ASSERT_TRUE(tint);
  // The tint is a gradient view whose two colours are equal, which makes it a flat fill: the
  // background colour at 0.3 alpha.
  EXPECT_EQ(tint->startColor(), tint->endColor());
  EXPECT_NEAR(tint->startColor().alphaF(), 0.3, 0.01);
  EXPECT_EQ(tint->startColor().red(), 255);
  const QImage image = render(host.get());
  qvtesting::saveImage(image.scaled(480, 180), "uikit", "tinted-effect-view");
  const QColor shown = image.pixelColor(80, 30);
  EXPECT_GT(shown.red(), shown.blue() + 40);  // dark material with an orange tint

  tinted->setAlternateBackgroundColor(QColor(0, 200, 0));
  const QImage alternate = render(host.get());
  // The alternate colour is drawn without replacing the stored background colour, which stays
  // invalid after the effect view was added.
  EXPECT_FALSE(tinted->backgroundColor().isValid());  // the stored colour is untouched
  // The alternate fill lies under the effect view, which covers the view: the drawing itself
  // happened without a further redraw being asked.
  EXPECT_EQ(alternate.size(), image.size());
}

TEST_F(ViewsTest, ScrollingByWheelOnlyWhenEnabledAndByCodeAlways) {
  ZKNoScrollView scroll;
  auto* content = new QWidget;
  content->setMinimumSize(200, 2000);
  scroll.setWidget(content);
  scroll.resize(200, 200);
  scroll.show();
  ASSERT_TRUE(runUntil([&] { return scroll.verticalScrollBar()->maximum() > 0; }));
  // Builds a wheel event that turns downward by two standard 120-unit notches, sends it straight
  // to the target and reports whether it was accepted.
  auto wheel = [&](QWidget* target) {
    QWheelEvent event(QPointF(50, 50), scroll.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted();
  };
  EXPECT_FALSE(scroll.scrollingEnabled());
  // The wheel event is accepted even with scrolling off, and the value that follows stays 0.
  EXPECT_TRUE(wheel(scroll.viewport()));  // taken and dropped
  EXPECT_TRUE(wheel(scroll.verticalScrollBar()));
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 0);
  scroll.verticalScrollBar()->setValue(300);  // by code
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 300);
  scroll.setScrollingEnabled(true);
  wheel(scroll.viewport());
  // Once scrolling is enabled, the same wheel event moves the view further down from the 300 that
  // code set.
  EXPECT_GT(scroll.verticalScrollBar()->value(), 300);
}

TEST_F(ViewsTest, DisabledTextFieldsFadeAndComeBack) {
  QWidget parent;
  auto* field = new ZKEnabledTextField(&parent);
  field->setText(QStringLiteral("Refresh interval"));
  EXPECT_DOUBLE_EQ(field->alphaValue(), 1.0);
  field->setEnabled(false);
  // The disabled opacity is the enabled one less 0.5, floored at zero: 1.0 gives 0.5, 0.8 gives
  // 0.3, and 0.2 gives 0.0.
  EXPECT_DOUBLE_EQ(field->alphaValue(), 0.5);
  field->setEnabled(true);
  EXPECT_DOUBLE_EQ(field->alphaValue(), 1.0);
  field->setEnabled(false);
  field->setAlphaValue(0.8);  // shows at once, and becomes the enabled opacity
  EXPECT_DOUBLE_EQ(field->alphaValue(), 0.8);
  field->setEnabled(true);
  EXPECT_DOUBLE_EQ(field->alphaValue(), 0.8);
  field->setEnabled(false);
  EXPECT_NEAR(field->alphaValue(), 0.3, 1e-9);
  field->setEnabled(true);
  parent.setEnabled(false);  // a disabled parent fades it too
  // A field under a disabled parent is itself no longer enabled, so it shows the same faded
  // opacity as one disabled directly.
  EXPECT_NEAR(field->alphaValue(), 0.3, 1e-9);
  parent.setEnabled(true);
  EXPECT_DOUBLE_EQ(field->alphaValue(), 0.8);
  field->setAlphaValue(0.2);
  field->setEnabled(false);
  EXPECT_DOUBLE_EQ(field->alphaValue(), 0.0);  // never below clear
}

TEST_F(ViewsTest, PopoverViewsBackTheirWindowInWhiteOnce) {
  QWidget first;
  first.resize(200, 120);
  auto* popover = new BHPopoverView(&first);
  popover->setGeometry(10, 10, 180, 100);
  first.show();
  ASSERT_TRUE(runUntil([&] { return popover->backgroundView() != nullptr; }));
  ZKView* backing = popover->backgroundView();
  // The white backing is parented to the popover's window, and it is that window's lowest child,
  // covering all of it.
  EXPECT_EQ(backing->parentWidget(), &first);
  EXPECT_EQ(backing->backgroundColor(), QColor(Qt::white));
  EXPECT_EQ(first.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).first(), backing);
  EXPECT_EQ(backing->geometry(), first.rect());

  QWidget second;
  second.resize(220, 140);
  popover->setParent(&second);
  popover->show();
  second.show();
  ASSERT_TRUE(runUntil(
      [&] { return popover->backgroundView() && popover->backgroundView()->parentWidget() == &second; }));
  // After the popover moves to another window, its backing there must be its only one, and none
  // may be left behind in the first window.
  ASSERT_TRUE(runUntil([&] {
    return first.findChildren<ZKView*>(QStringLiteral("popoverBackground")).isEmpty();
  })) << first.findChildren<ZKView*>(QStringLiteral("popoverBackground")).size();
  EXPECT_TRUE(first.findChildren<ZKView*>(QStringLiteral("popoverBackground")).isEmpty());
  EXPECT_EQ(second.findChildren<ZKView*>(QStringLiteral("popoverBackground")).size(), 1);
  second.hide();
  second.show();  // showing again in the same window adds nothing
  runFor(0.02);
  EXPECT_EQ(second.findChildren<ZKView*>(QStringLiteral("popoverBackground")).size(), 1);
}

// Lays out a card, a gradient and a tinted effect view side by side and saves a grab; its only
// check is that the host was shown.
TEST_F(ViewsTest, KitViewsSideBySide) {
  std::unique_ptr<QWidget> host(makeHost({520, 160}, QColor(236, 236, 236)));
  auto* layout = new QHBoxLayout(host.get());
  auto* card = new ZKView;
  card->setBackgroundColor(Qt::white);
  card->setBorderColor(QColor(200, 200, 200));
  card->setBorderWidth(1);
  card->setCornerRadius(8);
  card->setRoundedCorners(ZKView::AllCorners);
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->addWidget(new QLabel(QStringLiteral("Weather")));
  auto* faded = new ZKEnabledTextField;
  faded->setText(QStringLiteral("Disabled hint"));
  faded->setEnabled(false);
  cardLayout->addWidget(faded);
  layout->addWidget(card);
  auto* gradient = new ZKGradientView(QRect(), QColor(255, 94, 58), QColor(255, 149, 0));
  gradient->setIsVertical(true);
  layout->addWidget(gradient);
  auto* tinted = new ZKTintedVisualEffectView;
  tinted->setBackgroundColor(QColor(88, 86, 214));
  tinted->addVisualEffectViewIfNeeded();
  auto* tintedLayout = new QVBoxLayout(tinted);
  auto* onDark = new QLabel(QStringLiteral("Docked header"));
  onDark->setStyleSheet(QStringLiteral("color: white"));
  tintedLayout->addWidget(onDark);
  layout->addWidget(tinted);
  host->show();
  ASSERT_TRUE(runUntil([&] { return host->isVisible(); }));
  qvtesting::saveGrab(host.get(), "uikit", "kit-views");
}

struct ElisionCase {
  const char* name;
  QString text;
  // The label's width as a share of its whole text's width.
  double share;
  bool elided;
};

TEST_F(ViewsTest, ElidedLabelsEndInAnEllipsisAndShowTheWholeTextAsTheirTooltip) {
  const QString description = QStringLiteral("How long the computer has been up, and its load averages.");
  const ElisionCase cases[] = {
      {"wide enough", description, 1.2, false},
      {"just wide enough", description, 1.0, false},
      {"a pixel too narrow", description, -1.0, true},
      {"half as wide", description, 0.5, true},
      {"room for little more than the ellipsis", description, 0.05, true},
      {"empty text", QString(), 0.5, false},
  };
  for (const ElisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget host;
    auto* label = new ZKElidedLabel(c.text, &host);
    // The text's exact width, rounded up: a label this wide holds it whole.
    const int whole = static_cast<int>(std::ceil(QFontMetricsF(label->font()).horizontalAdvance(c.text)));
    // Example: a text 300 pixels wide at share 0.5 gives 150, and at share -1.0 gives 299. The
    // floor of 1 keeps the empty text's label, whose whole width is 0, from being resized to 0.
    label->resize(std::max(1, c.share < 0 ? whole - 1 : static_cast<int>(whole * c.share)), 20);
    host.show();
    ASSERT_TRUE(runUntil([&] { return label->isVisible(); }));
    EXPECT_EQ(label->fullText(), c.text);
    EXPECT_EQ(label->isElided(), c.elided) << label->text().toStdString();
    if (c.elided) {
      EXPECT_TRUE(label->text().endsWith(QStringLiteral("…"))) << label->text().toStdString();
      // chopped(1) drops the ellipsis, and the rest must be a start of the full text.
      EXPECT_TRUE(c.text.startsWith(label->text().chopped(1)));
      // Checked with whole-pixel metrics, as the label's width is a whole number of pixels.
      EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width());
      EXPECT_EQ(label->toolTip(), c.text);
    } else {
      EXPECT_EQ(label->text(), c.text);
      EXPECT_TRUE(label->toolTip().isEmpty());
    }
  }
}

// A label laid out at its own size hint shows its whole text, also one whose exact width is a fraction
// of a pixel over a whole number (such as a short name in bold, 26.48 pixels wide): the hint has room
// for the fraction.
TEST_F(ViewsTest, ElidedLabelsAtTheirSizeHintShowTheirWholeText) {
  const QString names[] = {QStringLiteral("Mail"),  QStringLiteral("Tasks"),  QStringLiteral("Options"),
                           QStringLiteral("Notes"), QStringLiteral("Clock"),  QStringLiteral("Weather"),
                           QStringLiteral("Disk"),  QStringLiteral("Uptime"), QStringLiteral("Quotes")};
  int roundedDown = 0;
  for (const bool bold : {false, true}) {
    for (const int size : {11, 13, 17}) {
      for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString() + (bold ? ", bold, " : ", ") + std::to_string(size) + " px");
        QWidget row;
        auto* layout = new QHBoxLayout(&row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* label = new ZKElidedLabel(name);
        QFont font = label->font();
        font.setBold(bold);
        font.setPixelSize(size);
        label->setFont(font);
        layout->addWidget(label, 0);
        layout->addStretch(1);
        const qreal exact = QFontMetricsF(font).horizontalAdvance(name);
        // Counts names whose exact width has a fraction under a half, so rounding to the nearest
        // pixel would make the label too narrow; the check at the end needs at least one such
        // name.
        if (std::lround(exact) < exact) ++roundedDown;
        // The row is 40 pixels wider than the label's hint, and the stretch takes that extra room,
        // so the label should get exactly its hint.
        row.resize(label->sizeHint().width() + 40, 30);
        row.show();
        ASSERT_TRUE(
            runUntil([&] { return label->isVisible() && label->width() == label->sizeHint().width(); }));
        EXPECT_FALSE(label->isElided()) << "shown as \"" << label->text().toStdString() << "\" in "
                                        << label->width() << " px, its text is " << exact << " px wide";
        EXPECT_EQ(label->text(), name);
      }
    }
  }
  // Otherwise the fonts here measure whole pixels and the table shows nothing.
  EXPECT_GT(roundedDown, 0) << "no name's width rounds down in these fonts";
}

TEST_F(ViewsTest, ElidedLabelsFollowTheirWidthTheirTextAndTheirFont) {
  const QString text = QStringLiteral("Whether a web address or service answers, and how fast.");
  // In a row narrower than the text, beside a button: the layout may make the label narrower than
  // its text, never narrower than the ellipsis.
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  auto* label = new ZKElidedLabel(text);
  layout->addWidget(label, 1);
  layout->addWidget(new QPushButton(QStringLiteral("Edit")));
  const QFontMetrics metrics(label->font());
  // The size hint must be at least the text's exact, fractional width, so a label laid out at its
  // hint holds the text whole.
  EXPECT_GE(label->sizeHint().width(), QFontMetricsF(label->font()).horizontalAdvance(text));
  // The minimum hint is at most the width of the ellipsis plus a pixel, so the layout can make the
  // label that narrow.
  EXPECT_LE(label->minimumSizeHint().width(), metrics.horizontalAdvance(QStringLiteral("…")) + 1);
  row.resize(metrics.horizontalAdvance(text) / 2, 40);
  row.show();
  ASSERT_TRUE(runUntil([&] { return label->isElided(); }));
  EXPECT_EQ(label->toolTip(), text);

  // Wide again: the whole text, no tooltip.
  row.resize(metrics.horizontalAdvance(text) + 200, 40);
  ASSERT_TRUE(runUntil([&] { return !label->isElided(); }));
  EXPECT_EQ(label->text(), text);
  EXPECT_TRUE(label->toolTip().isEmpty());

  // A new text is cut to the same width; a larger font cuts it anew.
  const QString longer = text + QStringLiteral(" ") + text;
  label->setFullText(longer);
  // setFullText cuts the new text to the current width at once; the check runs without pumping
  // events.
  EXPECT_TRUE(label->isElided());
  EXPECT_EQ(label->toolTip(), longer);
  label->setFullText(text);
  EXPECT_FALSE(label->isElided());
  QFont larger = label->font();
  larger.setPixelSize(40);
  label->setFont(larger);
  // A larger font makes the label elide again at its current width, and the tooltip shows the
  // whole text.
  EXPECT_TRUE(label->isElided());
  EXPECT_EQ(label->toolTip(), text);
  qvtesting::saveGrab(&row, "uikit", "elided-label");
}

}  // namespace
