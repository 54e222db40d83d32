// The theme as the application's palette: each theme's palette reads (text on every surface, selected
// text on the selection), its tick boxes stand out from their surfaces, the tabs' unselected look
// follows the dark theme's button colours, and the contrast measure itself.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QStyleFactory>
#include <memory>

#include "platform/desktop/testing/GuiTest.h"
#include "uikit/DDDarkTheme.h"
#include "uikit/DDLightTheme.h"
#include "uikit/QVApplicationTheme.h"
#include "uikit/QVTabButtonCell.h"
#include "uikit/ZKThemeManager.h"

namespace {

// A colour with alpha as it shows over an opaque background.
QColor over(const QColor& top, const QColor& background) {
  // Blends each channel as top × alpha + background × (1 − alpha) and returns an opaque colour.
  // For example, white at alpha 0.5 over black gives a grey of 0.5, so a translucent text role is
  // measured as it actually appears.
  const double a = top.alphaF();
  return QColor::fromRgbF(float(top.redF() * a + background.redF() * (1 - a)),
                          float(top.greenF() * a + background.greenF() * (1 - a)),
                          float(top.blueF() * a + background.blueF() * (1 - a)));
}

// Runs once per theme name from the instantiation at the end. SetUp switches the shared manager to
// that theme, and TearDown switches back to DDLightTheme so that tests which follow start from the
// light theme.
class ApplicationThemeTest : public qvtesting::GuiTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    ZKThemeManager::sharedManager().changeTheme(QString::fromLatin1(GetParam()));
  }
  void TearDown() override {
    ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDLightTheme"));
    GuiTest::TearDown();
  }
  bool dark() const { return QString::fromLatin1(GetParam()) == u"DDDarkTheme"; }
  QPalette palette() const {
    // Starts from a plain grey palette, so any role the theme leaves unset stays grey and would
    // show up in the checks below.
    return QVApplicationTheme::paletteOfTheme(ZKTheme::sharedTheme(QString::fromLatin1(GetParam())),
                                              QPalette(Qt::gray));
  }
};

// Contrast is (lighter luminance + 0.05) / (darker + 0.05), so the order of the arguments does not
// matter. Black on white gives 1.05 / 0.05 = 21, and a colour against itself gives 1.
TEST(ContrastRatioTest, FollowsTheWcagFormula) {
  EXPECT_NEAR(zk_contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(zk_contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
  // Mid grey #777 on white falls just short of the 4.5 body-text threshold, which makes it a close
  // check of the luminance curve.
  EXPECT_NEAR(zk_contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
  EXPECT_NEAR(zk_contrastRatio(QColor(0x33, 0x38, 0x40), QColor(0x33, 0x38, 0x40)), 1.0, 1e-9);
}

TEST_P(ApplicationThemeTest, TextReadsOnEverySurfaceOfThePalette) {
  const QPalette p = palette();
  // The surfaces are the theme's.
  const QColor window = ZKThemeManager::sharedManager().colorForKey(QStringLiteral("windowColor"));
  EXPECT_EQ(p.color(QPalette::Window), window);
  EXPECT_EQ(p.color(QPalette::Inactive, QPalette::Window), window);
  EXPECT_EQ(p.color(QPalette::Window).lightnessF() < 0.5, dark());
  struct Pair {
    QPalette::ColorRole text, surface;
  };
  // Inactive is checked as well as Active because an unfocused window draws with the Inactive
  // group.
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    for (const Pair pair :
         {Pair{QPalette::WindowText, QPalette::Window}, Pair{QPalette::Text, QPalette::Base},
          Pair{QPalette::ButtonText, QPalette::Button}, Pair{QPalette::HighlightedText, QPalette::Highlight},
          Pair{QPalette::ToolTipText, QPalette::ToolTipBase}}) {
      const QColor surface = p.color(group, pair.surface);
      // The text is composited over its surface first, because text roles may carry alpha. The
      // threshold of 4.5 is the one for body text.
      EXPECT_GE(zk_contrastRatio(over(p.color(group, pair.text), surface), surface), 4.5)
          << GetParam() << " role " << pair.text << " on " << pair.surface;
    }
  }
  // Disabled text is dimmed, not hidden.
  const QColor disabled = over(p.color(QPalette::Disabled, QPalette::WindowText), window);
  // Disabled text must sit strictly between the two: less contrast than enabled text, but still
  // more than 1.5.
  EXPECT_LT(zk_contrastRatio(disabled, window),
            zk_contrastRatio(over(p.color(QPalette::WindowText), window), window));
  EXPECT_GT(zk_contrastRatio(disabled, window), 1.5);
}

TEST_P(ApplicationThemeTest, AnUntickedBoxStandsOutFromItsSurface) {
  // The style is declared before the box, so the box is destroyed first and never outlives the
  // style it points at.
  auto style = std::make_unique<ZKThemeStyle>(QStyleFactory::create(QStringLiteral("Fusion")));
  QCheckBox box(QStringLiteral("Box"));
  box.setStyle(style.get());
  box.setPalette(palette());
  // Filling the background paints the window colour behind the indicator, so pixels outside the
  // outline measure about 1 against the window.
  box.setAutoFillBackground(true);
  box.resize(box.sizeHint());
  QImage image(box.size(), QImage::Format_RGB32);
  box.render(&image);
  QStyleOptionButton option;
  option.initFrom(&box);
  const QRect indicator = style->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  const QColor window = palette().color(QPalette::Window);
  // Starts at the lowest possible ratio, 1, and keeps the maximum. A single indicator pixel
  // reaching 3:1 is enough, so the outline alone can pass.
  double best = 1;
  for (int y = indicator.top(); y <= indicator.bottom(); ++y)
    for (int x = indicator.left(); x <= indicator.right(); ++x)
      best = std::max(best, zk_contrastRatio(QColor(image.pixel(x, y)), window));
  EXPECT_GE(best, 3.0) << GetParam() << ": the box's outline is lost on its surface";
}

TEST_P(ApplicationThemeTest, UnselectedTabsTakeTheDarkThemesButtonColours) {
  QVTabButtonCell tab;
  const auto bezel = tab.bezel();
  if (dark()) {
    EXPECT_EQ(bezel.fill,
              ZKThemeManager::sharedManager().colorForKey(QStringLiteral("buttonBackgroundColor")));
    EXPECT_EQ(tab.currentTitleColor(), QColor(Qt::white));
    EXPECT_GE(zk_contrastRatio(tab.currentTitleColor(), bezel.fill), 4.5);
  } else {
    EXPECT_EQ(bezel.fill, QColor(Qt::white));
    EXPECT_EQ(tab.currentTitleColor(), QColor::fromRgbF(0.302f, 0.302f, 0.302f));
  }
}

TEST_P(ApplicationThemeTest, ASelectedTabsWhiteTitleReadsAsBodyText) {
  QVTabButtonCell tab;
  // State 1 is the selected tab.
  tab.setState(1);
  const auto bezel = tab.bezel();
  EXPECT_EQ(tab.currentTitleColor(), QColor(Qt::white));
  EXPECT_GE(zk_contrastRatio(tab.currentTitleColor(), bezel.fill), 4.5) << bezel.fill.name().toStdString();
  // Still the tab's own blue.
  EXPECT_EQ(bezel.fill.hue(), tab.backgroundColor().hue());
}

INSTANTIATE_TEST_SUITE_P(Themes, ApplicationThemeTest, ::testing::Values("DDLightTheme", "DDDarkTheme"));

}  // namespace
