// The wait every window-measuring program test stands on: a window is measured once it holds still on
// the screen, not where it first shows (a sheet is placed again once its frame is known, a menu once
// its size is).
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include "app/tests/program/ProgramTest.h"
#include "engine/QVEngineSettings.h"

namespace {

using qvprogram::ProgramTest;

class LaidOutWaitXvfbTest : public ProgramTest {};

// A window moved again and again after it shows, a step at every turn of the wait, is answered where
// it comes to rest.
TEST_F(LaidOutWaitXvfbTest, AWindowMovedAfterItShowsIsMeasuredWhereItComesToRest) {
  {
    auto settings = settingsFile();
    QVEngineSettings::setLoadedDefaults(*settings, true);
    settings->synchronize();
  }
  launch();
  const QString window = waitForWindow(QStringLiteral("Module Config"), 30);
  ASSERT_FALSE(window.isEmpty()) << "the program did not start: " << programOutput();
  const QRect shown = windowGeometry(window);

  // Each step is through (the window manager has moved the window) before the wait reads again, and
  // the timer fires more often than the wait reads: no two readings while it moves are alike.
  constexpr int kSteps = 8;
  int steps = 0;
  bool stuck = false;
  QTimer mover;
  mover.setInterval(50);
  QObject::connect(&mover, &QTimer::timeout, [&] {
    if (steps == kSteps || stuck) {
      mover.stop();
      return;
    }
    ++steps;
    const QRect before = windowGeometry(window);
    xdotool({QStringLiteral("windowmove"), window, QString::number(shown.x() + 12 * steps),
             QString::number(shown.y() + 8 * steps)});
    QElapsedTimer clock;
    clock.start();
    while (windowGeometry(window) == before) {
      if (clock.elapsed() > 30000) {
        stuck = true;
        return;
      }
    }
  });
  mover.start();
  const QRect laidOut = waitUntilLaidOut(window, 60);
  ASSERT_FALSE(stuck) << "the window manager did not move the window";
  EXPECT_EQ(steps, kSteps) << "the wait answered while the window was still moving";
  EXPECT_EQ(laidOut, windowGeometry(window));
  EXPECT_NE(laidOut, shown);
}

}  // namespace
