#include "platform/desktop/testing/GuiTest.h"

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/MainQueue.h"
#include "platform/desktop/QtMainQueue.h"
#include "testing/NotYet.h"

void PrintTo(const QString& value, std::ostream* out) {
  *out << ::testing::PrintToString(value.toStdString());
}

void PrintTo(const QColor& value, std::ostream* out) {
  *out << value.name(QColor::HexArgb).toStdString();
  if (value.spec() != QColor::Rgb) *out << " (spec " << static_cast<int>(value.spec()) << ")";
}

void PrintTo(const QPoint& value, std::ostream* out) { *out << "(" << value.x() << ", " << value.y() << ")"; }

void PrintTo(const QPointF& value, std::ostream* out) {
  *out << "(" << value.x() << ", " << value.y() << ")";
}

void PrintTo(const QRect& value, std::ostream* out) {
  *out << "(" << value.x() << ", " << value.y() << ") " << value.width() << "x" << value.height();
}

void PrintTo(const QRectF& value, std::ostream* out) {
  *out << "(" << value.x() << ", " << value.y() << ") " << value.width() << "x" << value.height();
}

void PrintTo(const QSize& value, std::ostream* out) { *out << value.width() << "x" << value.height(); }

void PrintTo(const QSizeF& value, std::ostream* out) { *out << value.width() << "x" << value.height(); }

namespace qvtesting {

bool qtRunUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  // Read patiently: a throw means "not yet", and must never cross the event loop's handlers either.
  return waitPatiently(predicate, [timeoutSeconds](const std::function<bool()>& patient) {
    if (patient()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    // Once met, the answer is kept: a predicate over what another program shows (a window search)
    // can read differently a moment later, and asking it again would turn a met condition into a
    // failure.
    bool met = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (patient()) {
        met = true;
        loop.quit();
      }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start(static_cast<int>(timeoutSeconds * 1000));
    loop.exec();
    return met;
  });
}

void qtRunFor(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

std::filesystem::path artefactFolder(const std::string& suite) {
  const char* configured = std::getenv("QV_TEST_ARTEFACTS");
  std::filesystem::path root = configured && *configured ? configured : QV_TEST_ARTEFACTS_DEFAULT;
  auto folder = root / suite;
  std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path saveImage(const QImage& image, const std::string& suite, const std::string& name) {
  auto path = artefactFolder(suite) / (name + ".png");
  if (!image.save(QString::fromStdString(path.string()), "PNG")) {
    throw std::runtime_error("could not write " + path.string());
  }
  return path;
}

std::filesystem::path saveGrab(QWidget* widget, const std::string& suite, const std::string& name) {
  return saveImage(widget->grab().toImage(), suite, name);
}

bool qtRunTool(const QString& program, const QStringList& arguments, double timeoutSeconds) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(5000)) return false;
  qtRunUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutSeconds);
  return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

void saveScreenshot(const std::string& suite, const std::string& name) {
  const auto path = artefactFolder(suite) / (name + ".png");
  // A screenshot is looked at later as what the test saw: one that could not be written (a tool cut
  // short on a loaded machine leaves 0 bytes or half an image) must never stand there as if it were,
  // nor an earlier run's. It is written aside and put in place once it reads back as an image; a
  // failed one is taken again, and one that never comes fails the test.
  constexpr int kAttempts = 3;
  constexpr double kSecondsPerAttempt = 30.0;
  // Aside under a name of this process's own: CTest runs the tests of one suite side by side, and a
  // test saving a screenshot of the same name must neither clear nor take this one's.
  const auto aside = path.parent_path() / ("." + name + ".png." + std::to_string(::getpid()) + ".part");
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::remove(aside, ignored);
    if (!qtRunTool(QStringLiteral("import"),
                   {QStringLiteral("-window"), QStringLiteral("root"),
                    QStringLiteral("png:") + QString::fromStdString(aside.string())},
                   kSecondsPerAttempt)) {
      why = "import failed or did not finish";
      continue;
    }
    if (QImage(QString::fromStdString(aside.string()), "PNG").isNull()) {
      std::error_code sizeError;
      const auto size = std::filesystem::file_size(aside, sizeError);
      why = "what import wrote is no image (" +
            (sizeError ? std::string("no file") : std::to_string(size) + " bytes") + ")";
      continue;
    }
    std::error_code renamed;
    std::filesystem::rename(aside, path, renamed);
    if (!renamed) return;
    why = "it could not be put in place: " + renamed.message();
  }
  std::filesystem::remove(aside, ignored);
  ADD_FAILURE() << "the screenshot " << path.string() << " could not be written after " << kAttempts
                << " attempts: " << why;
}

void GuiTest::SetUp() {
  SandboxTest::SetUp();
  qtQueue_ = platform::QtMainQueue::install();
}

void GuiTest::TearDown() {
  // Let deferred deletions and queued work see a live main queue before it goes.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  qtQueue_.reset();
  SandboxTest::TearDown();
}

}  // namespace qvtesting
