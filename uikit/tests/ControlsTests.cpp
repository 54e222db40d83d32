// The drawn controls driven as a user drives them: the switch by mouse, keys and accessibility (and a
// disabled one refusing all three), the spinning indicator in both animation modes and its determinate
// edge cases, the flat buttons' looks and clicks, hover buttons, tinted images and emoji cells.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/Log.h"
#include "platform/ThreadSignals.h"
#include "platform/desktop/testing/GuiTest.h"
#include "uikit/BHThemableSpinningProgressIndicator.h"
#include "uikit/DDThemableITSwitch.h"
#include "uikit/ITSwitch.h"
#include "uikit/QVApplicationTheme.h"
#include "uikit/QVEmojiButtonCell.h"
#include "uikit/QVTabButtonCell.h"
#include "uikit/YRKSpinningProgressIndicator.h"
#include "uikit/ZKButton.h"
#include "uikit/ZKFontFamilies.h"
#include "uikit/ZKThemableButton.h"
#include "uikit/ZKThemableImageButton.h"
#include "uikit/ZKThemableImageView.h"
#include "uikit/ZKThemeManager.h"
#include "uikit/ZKTintableImageButton.h"
#include "uikit/ZKYosemiteButton.h"

namespace {

// The held buttons are empty on release and Left otherwise, whatever button is passed. A move
// reports NoButton as the button that changed, as Qt expects for move events.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
  const Qt::MouseButtons held =
      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
  QMouseEvent event(type, pos, widget->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : button,
                    held, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Used for the knob coordinates, which are derived through floating-point division.
bool near(double a, double b) { return std::abs(a - b) < 1e-6; }

// Each test starts in the light theme with a 200×120 parent window. The layout is owned by the
// window through its parent and is otherwise unused.
class ControlsTest : public qvtesting::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDLightTheme"));
    window.resize(200, 120);
    auto* layout = new QVBoxLayout(&window);
    (void)layout;
  }
  void TearDown() override {
    ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDLightTheme"));
    GuiTest::TearDown();
  }
  QWidget window;
};

// ---- Switch ----

class SwitchTest : public ControlsTest {
 protected:
  // The switch is 52×30, so every knob figure below follows from those sizes. `actions` counts
  // each emission of the switch's action signal.
  void SetUp() override {
    ControlsTest::SetUp();
    control = new ITSwitch(&window);
    control->setGeometry(10, 10, 52, 30);
    window.show();
    QObject::connect(control, &ITSwitch::action, [this] { ++actions; });
  }
  ITSwitch* control = nullptr;
  int actions = 0;
};

TEST_F(SwitchTest, KnobGeometryFollowsValueAndPress) {
  const double w = 52, h = 30;
  QRectF knob = control->rectForKnob();
  EXPECT_TRUE(near(knob.height(), h - 2));
  EXPECT_TRUE(near(knob.y(), 1));
  // Off, the knob spans the height less a 1-pixel border on each side (30 − 2 = 28). Its width is
  // (52 − 2) / 1.618… ≈ 30.9, and it sits at x = 1.
  EXPECT_NEAR(knob.width(), (w - 2) / 1.6180340051651, 1e-6);
  EXPECT_TRUE(near(knob.x(), 1));
  control->setChecked(true, false);
  knob = control->rectForKnob();
  // On, it sits flush right: 52 − 30.9 − 1 ≈ 20.1.
  EXPECT_TRUE(near(knob.x(), w - knob.width() - 1));
  // Held down, the knob stretches.
  sendMouse(control, QEvent::MouseButtonPress, QPointF(10, 10));
  EXPECT_TRUE(control->isActive());
  // Pressing widens the knob to 50 / 1.38 ≈ 36.2, and releasing restores the resting width.
  EXPECT_NEAR(control->rectForKnob().width(), (w - 2) / 1.38, 1e-6);
  sendMouse(control, QEvent::MouseButtonRelease, QPointF(10, 10));
  EXPECT_FALSE(control->isActive());
  EXPECT_NEAR(control->rectForKnob().width(), (w - 2) / 1.6180340051651, 1e-6);
  // The drawn knob settles on the target after the animation.
  ASSERT_TRUE(runUntil([&] { return !control->isAnimating(); }, 3));
  EXPECT_EQ(control->displayedLook().knob, control->rectForKnob());
}

TEST_F(SwitchTest, EveryClickAndDragToggles) {
  struct Case {
    const char* name;
    std::vector<QPointF> drag;  // move positions between press and release
    bool dragsTowardsOnAtEnd;
  };
  // Each case starts from the state left by the one before, so `expected` flips on every release.
  // Even a drag that returns to its start counts as a toggle.
  const Case cases[] = {{"click", {}, false},
                        {"drag to the right", {{20, 10}, {45, 10}}, true},
                        {"drag back where it started", {{45, 10}, {5, 10}}, false}};
  bool expected = false;
  int expectedActions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendMouse(control, QEvent::MouseButtonPress, QPointF(5, 10));
    for (const QPointF& p : c.drag) sendMouse(control, QEvent::MouseMove, p);
    if (!c.drag.empty()) {
      EXPECT_TRUE(control->hasDragged());
      EXPECT_EQ(control->isDraggingTowardsOn(), c.dragsTowardsOnAtEnd);
      // The track shows the side the pointer is on.
      EXPECT_EQ(control->targetLook().trackFill.alpha() > 0, c.dragsTowardsOnAtEnd);
    }
    // Releases where the pointer last was: the press point for a plain click, otherwise the last
    // drag position.
    sendMouse(control, QEvent::MouseButtonRelease, c.drag.empty() ? QPointF(5, 10) : c.drag.back());
    expected = !expected;
    ++expectedActions;
    EXPECT_EQ(control->checked(), expected);
    EXPECT_EQ(actions, expectedActions);
    // The drag state must be cleared on release, or the next press would start with stale
    // direction data.
    EXPECT_FALSE(control->hasDragged());
    EXPECT_FALSE(control->isDraggingTowardsOn());
  }
}

TEST_F(SwitchTest, KeysMoveAndToggle) {
  control->setFocus();
  // Focus can arrive after the event loop runs, so either a focus event or the application's focus
  // widget is accepted.
  ASSERT_TRUE(runUntil([&] { return control->hasFocus(); }) || QApplication::focusWidget() == control);
  // Arrow keys only move the switch towards a side it is not already on. Space toggles whichever
  // way it currently stands.
  QTest::keyClick(control, Qt::Key_Left);  // already off: nothing
  EXPECT_FALSE(control->checked());
  EXPECT_EQ(actions, 0);
  QTest::keyClick(control, Qt::Key_Right);
  EXPECT_TRUE(control->checked());
  QTest::keyClick(control, Qt::Key_Right);  // already on: nothing
  EXPECT_EQ(actions, 1);
  QTest::keyClick(control, Qt::Key_Space);
  EXPECT_FALSE(control->checked());
  QTest::keyClick(control, Qt::Key_Left);
  EXPECT_EQ(actions, 2);
  // Other keys are not the switch's.
  QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  QApplication::sendEvent(control, &other);
  // An unaccepted key event can propagate to the parent, so shortcuts outside the switch keep
  // working.
  EXPECT_FALSE(other.isAccepted());
  EXPECT_EQ(actions, 2);
}

TEST_F(SwitchTest, AccessibilitySeesACheckBoxWithPressAndValue) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
  EXPECT_TRUE(accessible->state().checkable);
  EXPECT_FALSE(accessible->state().checked);
  ASSERT_NE(accessible->actionInterface(), nullptr);
  EXPECT_TRUE(
      accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  // The press action toggles exactly as a click does, and it raises the action count.
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(control->checked());
  EXPECT_TRUE(accessible->state().checked);
  // The value interface reports the checked state as 1 and unchecked as 0.
  EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 1);
  EXPECT_EQ(actions, 1);
  // Setting the value to what it is sends nothing; a new value sends the action.
  accessible->valueInterface()->setCurrentValue(1);
  EXPECT_EQ(actions, 1);
  accessible->valueInterface()->setCurrentValue(0);
  EXPECT_FALSE(control->checked());
  EXPECT_EQ(actions, 2);
}

TEST_F(SwitchTest, DisabledSwitchRefusesMouseKeysAndAccessibility) {
  control->setEnabled(false, false);
  // A disabled switch targets half opacity.
  EXPECT_DOUBLE_EQ(control->targetLook().opacity, 0.5);
  sendMouse(control, QEvent::MouseButtonPress, QPointF(5, 10));
  sendMouse(control, QEvent::MouseMove, QPointF(45, 10));
  sendMouse(control, QEvent::MouseButtonRelease, QPointF(45, 10));
  EXPECT_FALSE(control->isActive());
  EXPECT_FALSE(control->hasDragged());
  // Keys are sent directly instead of through keyClick, so focus does not matter. The direct calls
  // below must also be refused, and performPress reports false.
  for (int key : {Qt::Key_Right, Qt::Key_Space}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(control, &press);
  }
  control->moveRight();
  EXPECT_FALSE(control->performPress());
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
  EXPECT_TRUE(accessible->state().disabled);
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  accessible->valueInterface()->setCurrentValue(1);
  EXPECT_FALSE(control->checked());
  EXPECT_EQ(actions, 0);
  // Code may still set the value of a disabled switch.
  control->setChecked(true, false);
  EXPECT_TRUE(control->checked());
  EXPECT_EQ(actions, 0);
}

TEST_F(SwitchTest, CodeChangesWriteTheBindingButSendNoAction) {
  QObject settings;
  settings.setProperty("notificationsEnabled", false);
  // A code change writes through the binding into the bound property without raising the action.
  control->bind(QStringLiteral("checked"), {&settings, "notificationsEnabled", {}, true});
  control->setChecked(true);
  EXPECT_TRUE(settings.property("notificationsEnabled").toBool());
  EXPECT_EQ(actions, 0);

  // A transformer that cannot reverse: logged, the value written unchanged; no object: logged, nothing.
  std::vector<std::string> lines;
  // Routes each log line into `lines` through the context pointer.
  platform::setLogSink([](std::string_view line,
                          void* into) { static_cast<std::vector<std::string>*>(into)->emplace_back(line); },
                       &lines);
  // With a transformer and the last field false, writing back logs a reverse-transformation
  // message and then writes the value untransformed.
  control->bind(QStringLiteral("checked"),
                {&settings, "notificationsEnabled", [](const QVariant& v) { return v; }, false});
  control->setChecked(false);
  EXPECT_FALSE(settings.property("notificationsEnabled").toBool());
  // With no bound object, the write logs a message and changes nothing, so the property keeps the
  // false it was given above.
  control->bind(QStringLiteral("checked"), {nullptr, "notificationsEnabled", {}, true});
  control->setChecked(true);
  // The sink is detached before the ASSERT, which could return early and leave the sink pointing
  // at a destroyed vector.
  platform::setLogSink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("doesn't allow reverse transformations"), std::string::npos);
  EXPECT_NE(lines[1].find("NSObservedObjectKey was nil for binding \"checked\""), std::string::npos);
  EXPECT_FALSE(settings.property("notificationsEnabled").toBool());
}

TEST_F(SwitchTest, ColoursFallBackToDefaultsAndFollowTheTheme) {
  control->setChecked(true, false);
  // An invalid colour clears the tint back to ITSwitch::defaultTintColor instead of drawing with
  // no colour.
  control->setTintColor(Qt::red);
  EXPECT_EQ(control->targetLook().trackFill, QColor(Qt::red));
  control->setTintColor(QColor());
  EXPECT_EQ(control->targetLook().trackFill, ITSwitch::defaultTintColor());

  // The border colour is looked up by key in the current theme, so a theme change alone changes
  // the result.
  DDThemableITSwitch themed(&window);
  themed.setDisabledBorderColorKey(QStringLiteral("switchBorderColor"));
  EXPECT_EQ(themed.disabledBorderColor(), QColor::fromRgbF(0, 0, 0, 0.3f));
  ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDDarkTheme"));
  EXPECT_EQ(themed.disabledBorderColor(), QColor::fromRgbF(1, 1, 1, 0.5f));
}

// ---- Spinning indicator ----

// Records the thread of every drawing.
class RecordingSpinner : public YRKSpinningProgressIndicator {
 public:
  using YRKSpinningProgressIndicator::YRKSpinningProgressIndicator;
  // Filled from paintEvent, so each entry is the thread that drew that frame.
  std::vector<std::thread::id> paintThreads;

 protected:
  void paintEvent(QPaintEvent* event) override {
    paintThreads.push_back(std::this_thread::get_id());
    YRKSpinningProgressIndicator::paintEvent(event);
  }
};

TEST_F(ControlsTest, SpinnerStepsAndDrawsOnTheGuiThreadInBothModes) {
  const auto gui = std::this_thread::get_id();
  // Threaded mode only paces. The test expects the steps and every paint to land on the GUI thread
  // in both modes.
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "timer");
    auto* spinner = new RecordingSpinner(&window);
    spinner->setGeometry(10, 10, 32, 32);
    window.show();
    spinner->show();
    spinner->setUsesThreadedAnimation(threaded);
    spinner->startAnimation();
    EXPECT_EQ(spinner->hasAnimationThread(), threaded);
    ASSERT_TRUE(runUntil([&] { return spinner->frameCount() >= 4; }, 5));
    EXPECT_EQ(spinner->lastStepThread(), gui);
    ASSERT_FALSE(spinner->paintThreads.empty());
    for (const auto& id : spinner->paintThreads) EXPECT_EQ(id, gui);
    // Switching the mechanism while turning restarts on the other one.
    spinner->setUsesThreadedAnimation(!threaded);
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(spinner->hasAnimationThread(), !threaded);
    spinner->stopAnimation();
    EXPECT_FALSE(spinner->hasAnimationThread());
    const int frames = spinner->frameCount();
    // The frame count stays still after stop, which shows no step was left queued from either
    // mechanism.
    runFor(0.15);
    EXPECT_EQ(spinner->frameCount(), frames);
    // Deleted before the next pass, so only one spinner is attached to the window at a time.
    delete spinner;
  }
}

// The pacing thread is one of the program's background threads: while it paces, it keeps the fault
// signals open (a fault there must reach the crash reporter) and the asynchronous ones away.
TEST_F(ControlsTest, SpinnerPacingThreadKeepsTheBackgroundMask) {
  auto* spinner = new YRKSpinningProgressIndicator(&window);
  spinner->setUsesThreadedAnimation(true);
  spinner->startAnimation();
  // Steps have arrived: the thread has been through its loop.
  ASSERT_TRUE(runUntil([&] { return spinner->frameCount() >= 2; }, 5));
  std::optional<std::uint64_t> blocked;
  // This is Linux-specific. It finds the pacing thread by its task name and reads SigBlk from its
  // status file, a hex mask in which bit n − 1 stands for signal n.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "qv-spinner") continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  // Stopped and deleted before the ASSERT, so the thread is shut down even when the check fails.
  spinner->stopAnimation();
  delete spinner;
  ASSERT_TRUE(blocked) << "no thread qv-spinner";
  std::uint64_t background = 0;
  // Builds the same bit layout from the expected set, for signals 1 to 63, so the two masks can be
  // compared directly.
  for (int signal = 1; signal < 64; ++signal) {
    if (sigismember(&platform::backgroundThreadSignals(), signal) == 1)
      background |= std::uint64_t{1} << (signal - 1);
  }
  EXPECT_EQ(*blocked, background) << std::hex << *blocked;
}

TEST_F(ControlsTest, SpinnerFinAlphasStayWithinRange) {
  YRKSpinningProgressIndicator spinner;
  // Positions outside 0 to 11 and negative ones are included, so the alpha stays within 0 to 1 for
  // any input.
  for (int position = -30; position <= 30; ++position) {
    const double alpha = spinner.alphaValueForPosition(position);
    EXPECT_GE(alpha, 0.0) << position;
    EXPECT_LE(alpha, 1.0) << position;
  }
  EXPECT_DOUBLE_EQ(spinner.alphaValueForPosition(0), 1.0);
  // Alpha falls by a factor of 0.85 per position: position 11 gives 0.85^11 ≈ 0.167.
  EXPECT_NEAR(spinner.alphaValueForPosition(11), std::pow(0.85, 11), 1e-12);
  // The third argument is a floor: no fin drops below an alpha of 0.15.
  for (const QColor& fin : YRKSpinningProgressIndicator::finColorsForPosition(Qt::black, -7, 0.15))
    EXPECT_GE(fin.alphaF(), 0.15f - 1e-6);
}

TEST_F(ControlsTest, SpinnerBrightFinStepsClockwise) {
  YRKSpinningProgressIndicator spinner(&window);
  spinner.setUsesThreadedAnimation(false);
  spinner.startAnimation();
  // Steps are driven by hand, so the frames are deterministic and no event loop is needed.
  spinner.updateFrameFromTimer();  // draws position 0: fin 0 (top) is the bright one
  EXPECT_FLOAT_EQ(spinner.finColor(0).alphaF(), 1.0f);
  spinner.updateFrameFromTimer();  // position 1: fin 11, 30 degrees clockwise of the top
  EXPECT_FLOAT_EQ(spinner.finColor(11).alphaF(), 1.0f);
  EXPECT_LT(spinner.finColor(0).alphaF(), 1.0f);
}

TEST_F(ControlsTest, DeterminateSpinnerFractions) {
  struct Case {
    double value, max, fraction;
  };
  // 25 of 100 gives 0.25. Values above the maximum clamp to 1 and negative ones to 0. A zero,
  // negative or infinite maximum, or a NaN value, gives 0.
  const Case cases[] = {{25, 100, 0.25}, {150, 100, 1.0}, {-5, 100, 0.0},  {5, 0, 0.0},
                        {0, 0, 0.0},     {5, -10, 0.0},   {NAN, 100, 0.0}, {5, INFINITY, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " of " << c.max);
    YRKSpinningProgressIndicator spinner(&window);
    spinner.setGeometry(0, 0, 24, 24);
    // The maximum is set before the value, so each value is judged against its own case's maximum.
    spinner.setMaxValue(c.max);
    spinner.setCurrentValue(c.value);
    EXPECT_FALSE(spinner.isIndeterminate());
    EXPECT_DOUBLE_EQ(spinner.fractionDone(), c.fraction);
    EXPECT_FALSE(spinner.grab().isNull());  // draws without dividing by zero
  }
  // A quarter fills twelve to three o'clock: the pixel right of the top is filled, left of it not.
  YRKSpinningProgressIndicator quarter(&window);
  quarter.setGeometry(0, 0, 40, 40);
  quarter.setCurrentValue(25);
  const QImage image = quarter.grab().toImage();
  // grab returns an image at the device pixel ratio, so logical points are scaled before sampling.
  // The points (26, 12) and (14, 12) lie just right and just left of the top of the 40×40 circle.
  const double dpr = image.devicePixelRatio();
  EXPECT_LT(image.pixelColor(int(26 * dpr), int(12 * dpr)).lightnessF(), 0.3);
  EXPECT_GT(image.pixelColor(int(14 * dpr), int(12 * dpr)).lightnessF(), 0.7);
}

TEST_F(ControlsTest, SpinnerStartStopAndWindows) {
  YRKSpinningProgressIndicator spinner;
  // Outside any window the flag is set but nothing turns until the spinner enters one.
  spinner.setUsesThreadedAnimation(false);
  // Starting outside any window only sets the flag, so no frames arrive during the 0.12 wait.
  spinner.startAnimation();
  EXPECT_TRUE(spinner.isAnimating());
  runFor(0.12);
  EXPECT_EQ(spinner.frameCount(), 0);
  spinner.setParent(&window);
  window.show();
  ASSERT_TRUE(runUntil([&] { return spinner.frameCount() >= 2; }, 3));
  // Leaving the window stops it for good.
  spinner.setParent(nullptr);
  EXPECT_FALSE(spinner.isAnimating());
  // Determinate: start does nothing; turning determinate stops.
  spinner.setParent(&window);
  // A determinate spinner refuses to start, and switching to determinate while spinning stops it.
  spinner.setIsIndeterminate(false);
  spinner.startAnimation();
  EXPECT_FALSE(spinner.isAnimating());
  spinner.setIsIndeterminate(true);
  spinner.startAnimation();
  spinner.setIsIndeterminate(false);
  EXPECT_FALSE(spinner.isAnimating());
  // Hidden while stopped when not displayed then.
  spinner.setDisplayedWhenStopped(false);
  EXPECT_TRUE(spinner.isHidden());
  spinner.setIsIndeterminate(true);
  spinner.startAnimation();
  EXPECT_FALSE(spinner.isHidden());
  spinner.stopAnimation();
  EXPECT_TRUE(spinner.isHidden());
  spinner.setParent(nullptr);
}

TEST_F(ControlsTest, ThemableSpinnerColours) {
  BHThemableSpinningProgressIndicator spinner(&window);
  spinner.setTintColorKey(QStringLiteral("progressIndicatorColor"));
  const QColor light = QColor::fromRgbF(0.3647f, 0.3647f, 0.3843f);
  EXPECT_EQ(spinner.color(), light);
  // The emphasized background, as on a selected row, overrides the theme tint with white.
  spinner.setBackgroundStyle(BHThemableSpinningProgressIndicator::BackgroundStyleEmphasized);
  EXPECT_EQ(spinner.color(), QColor(Qt::white));
  // A theme change while selected gives it the theme colour.
  ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDDarkTheme"));
  // After the theme change, the dark theme's colour replaces the white.
  EXPECT_EQ(spinner.color(), QColor::fromRgbF(1, 1, 1, 0.85f));
  // Loading from a nib switches off threaded animation and hides the spinner while it is stopped.
  spinner.awakeFromNib();
  EXPECT_FALSE(spinner.usesThreadedAnimation());
  EXPECT_FALSE(spinner.isDisplayedWhenStopped());
}

// ---- Buttons ----

TEST_F(ControlsTest, ButtonCellsPickTheirStateLook) {
  struct Case {
    const char* cell;
    bool awake, hovered, pressed;
    int state;
    double inset;
    bool outline;
  };
  // Cells are made by class name. Some are awakened first, and each case checks only the bezel
  // inset and whether a stroke (outline) is drawn.
  const Case cases[] = {
      {"ZKTealYosemiteButtonCell", true, false, false, 0, 0.0, false},
      {"ZKGreenYosemiteButtonCell", true, false, false, 0, 1.5, true},
      {"ZKNormalYosemiteButton", false, false, false, 0, 0.5, true},
      {"QVTabButtonCell", false, false, false, 0, 0.5, true},   // unselected: grey outline
      {"QVTabButtonCell", false, false, false, 1, 0.0, false},  // selected: blue, no outline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    auto cell = ZKYosemiteButtonCell::cellWithClassName(QString::fromUtf8(c.cell));
    ASSERT_NE(cell, nullptr);
    if (c.awake) cell->awakeFromNib();
    cell->setState(c.state);
    const auto bezel = cell->bezel();
    EXPECT_DOUBLE_EQ(bezel.inset, c.inset);
    EXPECT_EQ(bezel.stroke.isValid(), c.outline);
  }
  ZKTealYosemiteButtonCell teal;
  teal.setMouseDown(true);
  // The pressed teal cell draws a one-colour gradient.
  EXPECT_EQ(teal.bezel().gradient, ZKGradient::oneColor(QColor::fromRgbF(0.2039f, 0.6f, 0.5608f)));
  QVTabButtonCell tab;
  EXPECT_EQ(tab.currentTitleColor(), QColor::fromRgbF(0.302f, 0.302f, 0.302f));
  tab.setHovered(true);
  EXPECT_EQ(tab.currentTitleColor(), QColor(Qt::white));
  // The hover blue, darkened only as far as its white title needs.
  const QColor hover = QColor::fromRgbF(0, 0.4941f, 0.898f);
  EXPECT_EQ(tab.bezel().fill.hue(), hover.hue());
  EXPECT_LT(tab.bezel().fill.value(), hover.value());
  // The hover fill is darkened just far enough that white reaches 4.5. Lightening it by 6 % drops
  // below 4.5 again, which shows the darkening stops near the threshold.
  EXPECT_GE(zk_contrastRatio(tab.bezel().fill, Qt::white), 4.5);
  EXPECT_LT(zk_contrastRatio(tab.bezel().fill.lighter(106), Qt::white), 4.5);
  tab.setEnabled(false);  // a disabled tab shows no hover
  // A disabled tab ignores the hover flag and draws its plain white fill.
  EXPECT_EQ(tab.bezel().fill, QColor(Qt::white));
  // An unknown class name gives a null cell instead of a default one.
  EXPECT_EQ(ZKYosemiteButtonCell::cellWithClassName(QStringLiteral("NoSuchCell")), nullptr);
}

TEST_F(ControlsTest, YosemiteButtonClicksOnlyWhenReleasedInside) {
  ZKYosemiteButton button(QStringLiteral("ZKBlueYosemiteButtonCell"), QStringLiteral("Save"), &window);
  button.setGeometry(10, 10, 90, 26);
  window.show();
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  sendMouse(&button, QEvent::MouseButtonPress, QPointF(20, 10));
  EXPECT_TRUE(button.buttonCell()->mouseDown());
  // Releasing at x = 200, outside the 90-pixel-wide button, clears the pressed look without a
  // click.
  sendMouse(&button, QEvent::MouseButtonRelease, QPointF(200, 10));
  EXPECT_FALSE(button.buttonCell()->mouseDown());
  EXPECT_EQ(clicks, 0);
  sendMouse(&button, QEvent::MouseButtonPress, QPointF(20, 10));
  sendMouse(&button, QEvent::MouseButtonRelease, QPointF(20, 10));
  EXPECT_EQ(clicks, 1);
  button.setFocus();
  // Space clicks the focused button just as a release inside it does.
  QTest::keyClick(&button, Qt::Key_Space);
  EXPECT_EQ(clicks, 2);
  // Disabled: faded and deaf.
  button.setEnabled(false);
  // The fade to half opacity is animated, so the test waits for it. After that, a press neither
  // shows as pressed nor clicks.
  ASSERT_TRUE(runUntil([&] { return button.alphaValue() <= 0.5 + 1e-9; }, 3));
  sendMouse(&button, QEvent::MouseButtonPress, QPointF(20, 10));
  EXPECT_FALSE(button.buttonCell()->mouseDown());
  sendMouse(&button, QEvent::MouseButtonRelease, QPointF(20, 10));
  EXPECT_EQ(clicks, 2);
}

TEST_F(ControlsTest, HoverButtonsTellTheirCellAndFade) {
  ZKButton button(&window);
  window.show();
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  // Enter and leave events are passed straight to the cell's hovered flag.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), button.mapToGlobal(QPointF(2, 2)));
  QApplication::sendEvent(&button, &enter);
  EXPECT_TRUE(button.cell()->hovered());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_FALSE(button.cell()->hovered());
  button.setEnabled(false);
  ASSERT_TRUE(runUntil([&] { return std::abs(button.alphaValue() - 0.5) < 1e-6; }, 3));
  // The pointing-hand cursor stays while the button is disabled.
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(ControlsTest, TintableImagesKeepTheirLastTint) {
  QImage icon(8, 8, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  // Only the diagonal from (2, 2) to (5, 5) is opaque. Tinting recolours opaque pixels and leaves
  // transparent ones transparent, as (3, 3) and (0, 7) show.
  for (int i = 2; i < 6; ++i) icon.setPixelColor(i, i, Qt::black);
  ZKTintableImageButton button(&window);
  button.setTintColor(Qt::red);
  button.setImage(icon);
  EXPECT_EQ(button.image().pixelColor(3, 3), QColor(Qt::red));
  EXPECT_EQ(button.image().pixelColor(0, 7).alpha(), 0);
  // An invalid colour leaves the image tinted with the last tint instead of clearing it.
  button.setTintColor(QColor());  // none: keeps the last tint
  EXPECT_EQ(button.image().pixelColor(3, 3), QColor(Qt::red));
  // A selected row shows the highlight tint, and back.
  button.setHighlightColor(Qt::white);
  button.setBackgroundStyle(ZKTintableImageButton::BackgroundStyleEmphasized);
  EXPECT_EQ(button.image().pixelColor(3, 3), QColor(Qt::white));
  ZKTintableImageButton plain(&window);
  plain.setTintColor(Qt::blue);
  plain.setImage(icon);
  // Without a highlight colour, the emphasized style keeps the normal tint.
  plain.setBackgroundStyle(ZKTintableImageButton::BackgroundStyleEmphasized);  // no highlight colour
  EXPECT_EQ(plain.image().pixelColor(3, 3), QColor(Qt::blue));

  ZKThemableImageView view(&window);
  view.setTintColorKey(QStringLiteral("deleteIconColor"));
  view.setImage(icon);
  // The comparison goes through name(), the 8-bit #rrggbb form without alpha, so rounding of the
  // float channels does not matter.
  EXPECT_EQ(view.image().pixelColor(3, 3).name(), QColor::fromRgbF(0.9569f, 0.2784f, 0.2784f).name());
}

TEST_F(ControlsTest, ThemableButtonImageComesWithTheDarkTheme) {
  ZKThemableButton button(&window);
  button.setImageKey(QStringLiteral("settingsIconImage"));
  // The key alone marks the button as configured, even while the current theme has no image for
  // it.
  EXPECT_TRUE(button.isConfigured());
  EXPECT_TRUE(button.image().isNull());  // the light theme has no such image
  ZKThemeManager::sharedManager().changeTheme(QStringLiteral("DDDarkTheme"));
  EXPECT_FALSE(button.image().isNull());
  // Without its own key, the alternate image falls back to the main image.
  EXPECT_EQ(button.alternateImage(), button.image());  // without its own key
}

TEST_F(ControlsTest, EmojiCellSizeAndPlacement) {
  QVEmojiButtonCell cell;
  // The default size is 14 pixels, and setFontSize replaces it.
  EXPECT_EQ(cell.emojiFont().pixelSize(), 14);
  cell.setFontSize(20);
  EXPECT_EQ(cell.emojiFont().pixelSize(), 20);
  const QString family = zk_installedFontFamily(QStringLiteral("Apple Color Emoji"));
  // The family is checked only where the font is installed, so the test also runs on machines
  // without it.
  if (!family.isEmpty()) {
    EXPECT_EQ(cell.emojiFont().families().value(0), family);
  }
  // A fractional frame still yields a title rectangle whose origin and size are whole numbers,
  // which keeps the glyph on pixel boundaries.
  const QRectF rect = cell.titleRectForFrame(QRectF(0.5, 0.25, 31.3, 27.7), QStringLiteral("🚀"));
  for (double v : {rect.x(), rect.y(), rect.width(), rect.height()}) EXPECT_EQ(v, std::floor(v));
}

}  // namespace
