// Help documents: the RTF converter on small documents and on bad input, the module help tab with each
// kind of README, the rule that keeps links inside the package, and the module-writing guide.
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/desktop/QtText.h"
#include "testing/SpecialFiles.h"
#include "testing/TreePaths.h"
#include "windows/QVHelpBrowser.h"
#include "windows/QVHelpWindowController.h"
#include "windows/QVModuleHelpViewController.h"
#include "windows/QVRTFConverter.h"
#include "windows/tests/WindowsTestSupport.h"

namespace windowstest {
namespace {

// Every converter test goes through this wrapper, so the converter only ever gets the raw RTF, and
// the whole HTML string it returns is checked for substrings rather than compared whole.
std::string html(std::string_view rtf) { return QVRTFConverter::htmlFromRTF(rtf); }

// The text a text browser shows for the converted HTML.
QString shownText(std::string_view rtf) {
  // A fresh QTextDocument per call carries no styles or resources over from the previous case;
  // toPlainText strips the markup and leaves what a reader would see, which is what the code-page
  // and bad-input cases compare.
  QTextDocument document;
  document.setHtml(QString::fromStdString(html(rtf)));
  return document.toPlainText();
}

// Checks fragments of the emitted HTML rather than whole documents, so each case pins only the
// markup its own feature produces and tolerates changes elsewhere in the output.
TEST(RTFConverterTest, SmallDocumentsBecomeTheirHTML) {
  // A case passes only if every substring in contains is found in the output; the order of the
  // fragments is not checked.
  struct Case {
    const char* name;
    const char* rtf;
    std::vector<const char*> contains;
  };
  // The expectations encode the converter's rules: font size is in half points (fs36 gives 18pt,
  // fs21 gives 10.5pt), colour index 0 and an index past the table give no colour, markup
  // characters in the text are escaped, and a field whose instruction is not HYPERLINK keeps only
  // its shown result.
  const std::vector<Case> cases = {
      {"paragraphs",
       R"({\rtf1\ansi Hello\par World\par})",
       {"<p style=\"margin:0\">Hello</p>", ">World</p>"}},
      {"blank line", R"({\rtf1 A\par\par B})", {">A</p><p style=\"margin:0\">&nbsp;</p>"}},
      {"line break and tab",
       R"({\rtf1 A\line B\tab C})",
       {"A<br>B\xE2\x80\x83"
        "C"}},
      {"bold", R"({\rtf1 {\b Bold} plain})", {"<span style=\"font-weight:bold;\">Bold</span> plain"}},
      {"italic and underline",
       R"({\rtf1 {\i I}{\ul U}{\ul\ulnone N}})",
       {"font-style:italic;\">I</span>", "text-decoration:underline;\">U</span>", ">N</p>"}},
      {"switching off", R"({\rtf1 \b on\b0 off})", {"bold;\">on</span>off"}},
      {"group ends its format", R"({\rtf1 {\b in} out})", {"in</span> out"}},
      {"font size in half points",
       R"({\rtf1 \fs36 Big \fs21 Odd})",
       {"font-size:18pt;\">Big ", "font-size:10.5pt;\">Odd"}},
      {"colour table",
       R"({\rtf1{\colortbl;\red255\green0\blue0;\red0\green128\blue255;}\cf1 Red \cf2 Blue \cf0 Auto})",
       {"color:#ff0000;\">Red ", "color:#0080ff;\">Blue ", "</span>Auto"}},
      {"colour outside the table", R"({\rtf1{\colortbl;\red1\green2\blue3;}\cf9 X})", {">X</p>"}},
      {"plain resets", R"({\rtf1 \b\i X\plain Y})", {"</span>Y"}},
      {"link",
       R"({\rtf1 {\field{\*\fldinst{HYPERLINK "https://example.org/a?b=1&c=2"}}{\fldrslt{\ul Site}}}})",
       {"<a href=\"https://example.org/a?b=1&amp;c=2\"><span "
        "style=\"text-decoration:underline;\">Site</span></a>"}},
      {"field that is not a link", R"({\rtf1 {\field{\*\fldinst{PAGE}}{\fldrslt 3}}})", {">3</p>"}},
      {"escaped characters",
       R"({\rtf1 \\ \{ \} a\~b})",
       {"\\ { } a\xC2\xA0"
        "b"}},
      {"code page escapes", R"({\rtf1 caf\'e9 \'93q\'94})", {"caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"}},
      {"unicode with fallback", R"({\rtf1 \u8364? \uc2\u233 xx!})", {"\xE2\x82\xAC \xC3\xA9!"}},
      {"unicode fallback as escape", R"({\rtf1 \u233\'e9 done})", {"\xC3\xA9 done"}},
      {"surrogate pair", R"({\rtf1 \u-10179?\u-8704?})", {"\xF0\x9F\x98\x80"}},
      {"lone surrogate", R"({\rtf1 \u-10179? x})", {"\xEF\xBF\xBD x"}},
      {"named characters",
       R"({\rtf1 \emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote})",
       {"\xE2\x80\x94\xE2\x80\x93\xE2\x80\xA2\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D"}},
      {"markup in the text is text",
       R"({\rtf1 <script>alert("x")</script> & co})",
       {"&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"}},
      {"unknown words are skipped", R"({\rtf1 \foo123 \barbaz-4 text\qux})", {">text</p>"}},
  };
  // Each expected fragment must be found by out.find; on a miss the case name and the whole output
  // are printed so the failure can be read without rerunning.
  for (const auto& c : cases) {
    const std::string out = html(c.rtf);
    for (const char* expected : c.contains)
      EXPECT_NE(out.find(expected), std::string::npos) << c.name << ": " << out;
    // rfind with position 0 only matches at the very start, so this asserts that every output,
    // whatever its input, opens with the html and body tags.
    EXPECT_EQ(out.rfind("<html><body>", 0), 0u) << c.name;
  }
}

// Text in the document's code page shows as its characters, whatever the page.
TEST(RTFConverterTest, TextIsReadInTheDocumentsCodePage) {
  // shown is compared with what QTextDocument displays after trimming, so whether the converter
  // writes a character as an entity or as raw UTF-8 does not matter here.
  struct Case {
    const char* name;
    const char* rtf;
    const char* shown;  // UTF-8
  };
  // The cases cover the default page when none is named, named ANSI pages, the mac, pc and pca
  // switches, raw high bytes as well as hex escapes, two-byte pages whose second byte may fall in
  // the ASCII range, a lead byte cut off by a paragraph mark, an unknown page number that leaves
  // the previous page in force, and a page switch inside an ignored destination that has no
  // effect.
  const std::vector<Case> cases = {
      {"Windows-1252 by default", R"({\rtf1 caf\'e9 \'93q\'94})", "caf\u00E9 \u201Cq\u201D"},
      {"Windows-1252 named", R"({\rtf1\ansi\ansicpg1252 caf\'e9})", "caf\u00E9"},
      {"Cyrillic", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2})",
       "\u041F\u0440\u0438\u0432\u0435\u0442"},
      {"Central European", R"({\rtf1\ansi\ansicpg1250 \'9a\'e8})", "\u0161\u010D"},
      {"Greek", R"({\rtf1\ansi\ansicpg1253 \'e1\'e2})", "\u03B1\u03B2"},
      {"Mac OS Roman", R"({\rtf1\mac caf\'8e})", "caf\u00E9"},
      {"IBM 437", R"({\rtf1\pc \'82t\'82})", "\u00E9t\u00E9"},
      {"IBM 850", R"({\rtf1\pca \'90})", "\u00C9"},
      {"raw bytes of the page", "{\\rtf1\\ansicpg1251 \xCF\xF0\xE8}", "\u041F\u0440\u0438"},
      {"Japanese, two bytes a character", R"({\rtf1\ansi\ansicpg932 \'82\'a0\'82\'a2})", "\u3042\u3044"},
      {"Japanese, a trail byte in the ASCII range", "{\\rtf1\\ansicpg932 a\\'83Ax}", "a\u30A2x"},
      {"Chinese", R"({\rtf1\ansi\ansicpg936 \'c4\'e3\'ba\'c3})", "\u4F60\u597D"},
      {"a character cut short", R"({\rtf1\ansicpg932 \'82\par x})", "\uFFFD\nx"},
      {"UTF-8 as a code page", R"({\rtf1\ansicpg65001 caf\'c3\'a9})", "caf\u00E9"},
      {"a code page nobody knows keeps the last", R"({\rtf1\ansicpg1251\ansicpg99999 \'cf})", "\u041F"},
      {"Unicode with the page's fallback", R"({\rtf1\ansicpg1251 \u1055\'cf!})", "\u041F!"},
      {"a one-digit escape shows nothing", R"({\rtf1 a\'e b\'4z})", "a bz"},
      {"control characters never show", R"({\rtf1 a\'01b\'7fc\'81d\uc0\u1 e\u133 f})",
       "ab"
       "c\uFFFD"
       "de"
       "f"},
      {"the code page in an ignored group changes nothing", R"({\rtf1{\*\x\ansicpg1251}caf\'e9})",
       "caf\u00E9"},
  };
  // trimmed() drops the leading and trailing whitespace and newlines that the converted paragraphs
  // add, so only the characters in between must match exactly.
  for (const auto& c : cases) {
    EXPECT_EQ(shownText(c.rtf).trimmed(), QString::fromUtf8(c.shown)) << c.name;
  }
}

// Font tables, stylesheets, info, starred destinations (including unknown ones with nested groups)
// and pictures must all be dropped, leaving only the trailing word in the shown text.
TEST(RTFConverterTest, DestinationsThatShowNothingAreLeftOut) {
  const char* rtf =
      R"({\rtf1\ansi{\fonttbl\f0\fswiss Helvetica;}{\stylesheet{\s1 Heading;}}{\info{\title Secret title}})"
      R"({\*\generator Writer;}{\*\unknowndestination hidden {\b nested}}{\pict\pngblip 89504e47}Shown})";
  // Exact equality rather than contains, so any leaked font name, title, generator or picture data
  // fails the test.
  EXPECT_EQ(shownText(rtf).trimmed(), QStringLiteral("Shown"));
}

// Each malformed input must still give a closed HTML document within the converter's output cap;
// the time bound is the test itself having to finish.
TEST(RTFConverterTest, BadInputConvertsWhatItCanInBoundedTimeAndMemory) {
  // 200000 groups that never close, each turning bold on, push nesting far past any sane depth;
  // the text after them must still appear.
  std::string deep = "{\\rtf1 start";
  for (int i = 0; i < 200000; ++i) deep += "{\\b ";
  deep += "deep";
  std::string unbalanced = "{\\rtf1 a}}}}}} b";
  // 50000 nested fields that are never closed, each opening a link result, check that open fields
  // do not grow the output without bound.
  std::string manyFields = "{\\rtf1 ";
  for (int i = 0; i < 50000; ++i) manyFields += "{\\field{\\*\\fldinst{HYPERLINK \"x\"}}{\\fldrslt ";
  struct Case {
    const char* name;
    std::string rtf;
    QString shown;
  };
  // A null shown means only the size and closing-tag checks apply, as for the truncated colour
  // table and the many open fields. The "no RTF at all" input is built with an explicit length of
  // 10 so its leading NUL byte is kept; its two control bytes must not show while its two high
  // bytes and the word do.
  const std::vector<Case> cases = {
      {"truncated inside a group", "{\\rtf1 {\\b bold", QStringLiteral("bold")},
      {"truncated escape", "{\\rtf1 text \\'", QStringLiteral("text ")},
      {"truncated word", "{\\rtf1 text \\u", QStringLiteral("text ")},
      {"truncated colour table", "{\\rtf1{\\colortbl;\\red255", QString()},
      {"huge bin length", "{\\rtf1 before\\bin999999999999 after}", QStringLiteral("before")},
      {"bin skips its bytes", "{\\rtf1 a\\bin3 {}x c}", QStringLiteral("a c")},
      {"negative bin", "{\\rtf1 a\\bin-5 b}", QStringLiteral("ab")},
      {"very deep nesting", deep, QStringLiteral("startdeep")},
      {"more closing than opening braces", unbalanced, QStringLiteral("a b")},
      {"huge parameter", "{\\rtf1 \\fs99999999999999999999 big}", QStringLiteral("big")},
      {"many open fields", manyFields, QString()},
      {"no RTF at all", std::string("\0\x01\xff\xfe plain", 10), QString::fromUtf8("\u00FF\u00FE plain")},
  };
  for (const auto& c : cases) {
    const std::string out = html(c.rtf);
    // The output may exceed kMaximumOutputBytes by at most 4096 bytes, so the cap holds up to a
    // bounded tail.
    EXPECT_LE(out.size(), QVRTFConverter::kMaximumOutputBytes + 4096) << c.name;
    // The last 14 characters are exactly the length of the closing tags, so even capped or
    // truncated output must end with a closed body and html.
    EXPECT_EQ(out.substr(out.size() - 14), "</body></html>") << c.name;
    QTextDocument document;
    document.setHtml(QString::fromStdString(out));
    const QString text = document.toPlainText();
    // isNull rather than isEmpty separates "no expectation" from an expected empty text.
    if (!c.shown.isNull()) {
      EXPECT_EQ(text.trimmed(), c.shown.trimmed()) << c.name;
    }
  }
}

// Fixture for the module help tab: each test builds a controller through helpView, and TearDown
// deletes whatever controller is still held.
class HelpTest : public WindowsTest {
 protected:
  // Overwrites controller_ without deleting the previous one, so tests that build several views
  // delete controller_ and reset it to null between them, as the loops below do.
  QVHelpBrowser* helpView(const QVDashboardModule::Pointer& module) {
    controller_ = QVModuleHelpViewController::controllerWithModule(module);
    // The fixed size gives the view a definite width to lay its text out at, which the click
    // positions computed in clickLink depend on.
    controller_->view()->resize(560, 360);
    return controller_->textView();
  }
  void TearDown() override {
    // Deleting a null pointer does nothing, so a test that already deleted and cleared controller_
    // leaves nothing to free here.
    delete controller_;
    WindowsTest::TearDown();
  }

  // Clicks the link whose text is `text` as a person would.
  static void clickLink(QVHelpBrowser* browser, const QString& text) {
    // The window is shown and pending events processed first so the document is laid out and
    // cursorRect returns real coordinates.
    browser->window()->show();
    QCoreApplication::processEvents();
    // find returns a null cursor when the text is absent; the ASSERT then returns from this helper
    // only, so the calling test goes on with its later checks.
    QTextCursor found = browser->document()->find(text);
    ASSERT_FALSE(found.isNull()) << text.toStdString();
    // The click point is the cursor between the first and second character of the match, so it
    // falls inside the link's text rather than on its edge.
    QTextCursor middle(browser->document());
    middle.setPosition(found.selectionStart() + 1);
    const QPoint at = browser->cursorRect(middle).center();
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }

  // Owned by the fixture; null whenever no help view is open.
  QVModuleHelpViewController* controller_ = nullptr;
};

// Builds a module per case holding only the listed files; a text README that is not valid UTF-8
// shows "<Missing Help Text>", and a module with no README shows an empty view.
TEST_F(HelpTest, EachKindOfReadmeShows) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    QString shown;
  };
  const std::vector<Case> cases = {
      {"text", {{"README.txt", "Plain help\nsecond line"}}, QStringLiteral("Plain help\nsecond line")},
      {"text that is not UTF-8", {{"README.txt", "caf\xE9"}}, QStringLiteral("<Missing Help Text>")},
      {"rich text", {{"README.rtf", R"({\rtf1 {\b Rich} help})"}}, QStringLiteral("Rich help")},
      {"rich text bundle",
       {{"README.rtfd/TXT.rtf", R"({\rtf1 Bundle help})"}},
       QStringLiteral("Bundle help")},
      {"page",
       {{"README.html", "<html><body><h1>Page help</h1></body></html>"}},
       QStringLiteral("Page help")},
      {"no readme", {}, QString()},
  };
  // n gives each case's module a name of its own, Help1 to Help6.
  int n = 0;
  for (const auto& c : cases) {
    auto module = makeModule("Help" + std::to_string(++n), nlohmann::json::object(), c.files);
    ASSERT_TRUE(module);
    auto* browser = helpView(module);
    ASSERT_TRUE(browser) << c.name;
    EXPECT_EQ(browser->toPlainText().trimmed(), c.shown) << c.name;
    // Deleting here, before the next helpView, keeps one controller alive at a time, and TearDown
    // then finds null.
    delete controller_;
    controller_ = nullptr;
  }
}

// The README itself is held to its package, as its links and resources are: one that is a link to a
// file elsewhere shows nothing of that file, whatever its kind.
TEST_F(HelpTest, AReadmeThatLeadsOutOfItsPackageShowsNothing) {
  // The decoy files sit outside any package and each holds the word "secret", so a leak of any of
  // them into the view is found by that one word.
  const fs::path outside = root() / "outside";
  write(outside / "secret.txt", "secret text from elsewhere");
  write(outside / "secret.rtf", R"({\rtf1 secret rich text})");
  write(outside / "Secret.rtfd" / "TXT.rtf", R"({\rtf1 secret bundle text})");
  write(outside / "secret.html", "<html><body>secret page</body></html>");
  // readme is the path of the symbolic link inside the package and target is where it points; one
  // case links the whole .rtfd folder, another links only the bundle's TXT.rtf to an outside file.
  struct Case {
    const char* name;
    const char* readme;  // the link inside the package
    fs::path target;     // where it leads
  };
  const std::vector<Case> cases = {
      {"text", "README.txt", outside / "secret.txt"},
      {"rich text", "README.rtf", outside / "secret.rtf"},
      {"rich text bundle", "README.rtfd", outside / "Secret.rtfd"},
      {"text of a rich text bundle", "README.rtfd/TXT.rtf", outside / "secret.rtf"},
      {"page", "README.html", outside / "secret.html"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Leak" + std::to_string(++n);
    const fs::path package = writePackage(name);
    // Parent folders are made first because the bundle-text case puts its link inside a
    // README.rtfd folder that does not exist yet.
    fs::create_directories((package / c.readme).parent_path());
    fs::create_symlink(c.target, package / c.readme);
    auto module = QVDashboardModule::moduleWithPath(package.string());
    ASSERT_TRUE(module);
    // LogCapture is set up before the view is built so the message logged while loading the README
    // is caught.
    qvtesting::LogCapture log;
    auto* browser = helpView(module);
    ASSERT_TRUE(browser);
    EXPECT_FALSE(browser->toPlainText().contains(QStringLiteral("secret")))
        << browser->toPlainText().toStdString();
    // Hiding the file is not enough: the refusal must also be logged as lying outside the package.
    EXPECT_TRUE(log.contains("outside the package"));
    delete controller_;
    controller_ = nullptr;
  }
}

// A README that is a pipe or a device is refused at once; waiting on it would freeze the window.
TEST_F(HelpTest, AReadmeThatIsNotARegularFileIsRefusedWithoutWaiting) {
  // Each case makes the README a pipe or a device of zeros; a text README then shows the
  // missing-help text and a rich-text README shows nothing at all.
  struct Case {
    const char* name;
    const char* readme;
    qvtesting::SpecialFile kind;
    QString shown;
  };
  using qvtesting::SpecialFile;
  const std::vector<Case> cases = {
      {"a pipe as text", "README.txt", SpecialFile::pipe, QStringLiteral("<Missing Help Text>")},
      {"a pipe as rich text", "README.rtf", SpecialFile::pipe, QString()},
      {"a device as text", "README.txt", SpecialFile::zerosDevice, QStringLiteral("<Missing Help Text>")},
      {"a device as rich text", "README.rtf", SpecialFile::zerosDevice, QString()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = writePackage("Odd" + std::to_string(++n));
    const fs::path readme = package / c.readme;
    // makeSpecialFile returns false where this machine cannot make that kind, and the case is
    // skipped with a note instead of failing.
    if (!qvtesting::makeSpecialFile(readme, c.kind)) {
      std::cout << "skipped on this machine: " << c.name << "\n";
      continue;
    }
    auto module = QVDashboardModule::moduleWithPath(package.string());
    ASSERT_TRUE(module);
    // Should the view wait on the pipe, a writer that comes and goes lets it on after a while, and the
    // test fails on the time it took instead of hanging.
    std::mutex mutex;
    // shown, guarded by mutex, tells the rescue thread that helpView has returned; the predicate
    // form of wait_for also copes with spurious wakeups.
    std::condition_variable changed;
    bool shown = false;
    // If helpView has not returned within 10 seconds, the thread releases the pipe reader so a
    // blocked read can end; the time check below then fails the test instead of it hanging.
    std::thread rescue([&] {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return shown; })) {
        qvtesting::releasePipeReader(readme);
      }
    });
    // Timing starts before helpView so the check covers the whole load of the view.
    const auto started = std::chrono::steady_clock::now();
    auto* browser = helpView(module);
    {
      // shown is set under the lock before notify_all, so the rescue thread cannot miss the change
      // between testing its predicate and starting to wait.
      std::lock_guard lock(mutex);
      shown = true;
    }
    changed.notify_all();
    // Joining before the checks ensures the thread no longer touches the stack variables it
    // captured by reference.
    rescue.join();
    // Five seconds is half the rescue delay, so a view that waited until released fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->toPlainText().trimmed(), c.shown);
    delete controller_;
    controller_ = nullptr;
  }
}

// A document one byte over kMaximumDocumentBytes is refused for each of the three kinds, and the
// view shows kTooLargeText in place of its content.
TEST_F(HelpTest, ADocumentOverEightMegabytesIsRefusedWithAMessage) {
  const std::string big(static_cast<std::size_t>(QVHelpBrowser::kMaximumDocumentBytes) + 1, 'x');
  for (const char* file : {"README.txt", "README.html", "README.rtf"}) {
    // file[7] is the first letter after "README.", so the modules are named Bigt, Bigh and Bigr.
    auto module = makeModule(std::string("Big") + file[7], nlohmann::json::object(), {{file, big}});
    auto* browser = helpView(module);
    EXPECT_EQ(browser->toPlainText(), QString::fromUtf8(QVHelpBrowser::kTooLargeText)) << file;
    delete controller_;
    controller_ = nullptr;
  }
}

// The README links to the web, a package page, a neighbour's file through "..", a path that climbs
// out through sub, an absolute path, a file URL, a symlink leading out and a mail address; escapes
// must be refused in place, web and mail handed to the desktop, and package pages loaded in the
// view.
TEST_F(HelpTest, LinksStayInsideThePackageOrOpenInTheBrowser) {
  write(root() / "outside.html", "<html><body>Outside secret</body></html>");
  write(root() / "packages" / "secret.html", "<html><body>Neighbour secret</body></html>");
  const std::string page =
      "<html><body><p><a href=\"https://example.org/docs\">Web</a></p>"
      "<p><a href=\"other.html\">Other</a></p>"
      "<p><a href=\"../secret.html\">Up</a></p>"
      "<p><a href=\"sub/../../../outside.html\">Far</a></p>"
      "<p><a href=\"" +
      (root() / "outside.html").string() +
      "\">Absolute</a></p>"
      "<p><a href=\"file://" +
      (root() / "outside.html").string() +
      "\">FileURL</a></p>"
      "<p><a href=\"link.html\">Linked</a></p>"
      "<p><a href=\"mailto:help@example.org\">Mail</a></p>"
      "<img src=\"../secret.html\"></body></html>";
  auto module = makeModule("Links", nlohmann::json::object(),
                           {{"README.html", page}, {"other.html", "<html><body>Other page</body></html>"}});
  // The symlink itself lies inside the package, so only resolving it reveals that link.html leads
  // out.
  fs::create_symlink(root() / "outside.html", fs::path(module->path()) / "link.html");
  auto* browser = helpView(module);
  // start records the page first shown; every refused link must leave the browser on it.
  const QUrl start = browser->source();
  std::vector<QUrl> refused;
  // Refusals are recorded from before the first click, so the web link opening is also proved not
  // to count as a refusal.
  QObject::connect(browser, &QVHelpBrowser::linkRefused, browser,
                   [&](const QUrl& url) { refused.push_back(url); });

  clickLink(browser, QStringLiteral("Web"));
  // desktop records the URLs handed to the system; the web link must land there exactly once and
  // not load in the view.
  ASSERT_EQ(desktop->openedURLs.size(), 1u);
  EXPECT_EQ(desktop->openedURLs[0], QUrl(QStringLiteral("https://example.org/docs")));
  EXPECT_EQ(browser->source(), start) << "the help page stays where it was";

  for (const char* escape : {"Up", "Far", "Absolute", "FileURL", "Linked"}) {
    clickLink(browser, QString::fromUtf8(escape));
    EXPECT_EQ(browser->source(), start) << escape;
    EXPECT_FALSE(browser->toPlainText().contains(QStringLiteral("secret"))) << escape;
  }
  // Exactly five refusals, one per escaping link; the web link clicked before them was opened, not
  // refused.
  EXPECT_EQ(refused.size(), 5u);
  clickLink(browser, QStringLiteral("Mail"));
  ASSERT_EQ(desktop->openedURLs.size(), 2u);
  EXPECT_EQ(desktop->openedURLs[1].scheme(), QStringLiteral("mailto"));

  // Clicked last: loading other.html replaces the README, whose links the earlier clicks need.
  clickLink(browser, QStringLiteral("Other"));
  EXPECT_EQ(browser->toPlainText().trimmed(), QStringLiteral("Other page")) << "a local link loads in place";
  EXPECT_EQ(desktop->openedURLs.size(), 2u);
  // Resources are held to the package as well.
  EXPECT_FALSE(
      browser->loadResource(QTextDocument::HtmlResource, QUrl(QStringLiteral("../secret.html"))).isValid());
  // loadResource returns an invalid QVariant for a resource outside the package, whether a parent
  // path or a remote URL.
  EXPECT_FALSE(
      browser->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("https://example.org/a.png")))
          .isValid());
}

// The guide window loads Docs/README.html from the resource folder set here; clicking the zip link
// asks chooseDestination for a path, suggesting the file's own name, and writes the zip there.
TEST_F(HelpTest, TheGuideLoadsFromTheResourcesAndSavesItsZipWhereTheUserChooses) {
  const fs::path resources = root() / "resources";
  write(resources / "Docs" / "README.html",
        "<html><body><h1>Writing Modules</h1><p><a href=\"Sample.zip\">Sample</a> "
        "<a href=\"https://example.org\">Site</a></p></body></html>");
  write(resources / "Docs" / "Sample.zip", "PK\x05\x06" + std::string(18, '\0'));
  QVEngineEnvironment::setResourceFolder(resources);
  auto* help = ZKWindowController::controller<QVHelpWindowController>();
  // owner deletes the controller when the test ends, including after a failed assertion returns
  // early.
  std::unique_ptr<QVHelpWindowController> owner(help);
  ASSERT_TRUE(help->window());
  EXPECT_TRUE(help->webView()->toPlainText().contains(QStringLiteral("Writing Modules")));

  std::vector<QString> suggested;
  QString answer = platform::toQString((root() / "Saved.zip").string());
  // chooseDestination replaces the save dialog; it records each suggested name and returns answer,
  // which the test later clears to act as a cancel.
  help->chooseDestination = [&](const QString& name) {
    suggested.push_back(name);
    return answer;
  };
  help->window()->resize(640, 480);
  clickLink(help->webView(), QStringLiteral("Sample"));
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_EQ(suggested[0], QStringLiteral("Sample.zip"));
  EXPECT_TRUE(fs::exists(root() / "Saved.zip"));
  // Never over an existing file; a cancelled choice saves nothing.
  write(root() / "Saved.zip", "mine");
  clickLink(help->webView(), QStringLiteral("Sample"));
  std::ifstream kept(root() / "Saved.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  // An empty answer is a cancelled choice, so download returns false and writes nothing.
  answer.clear();
  EXPECT_FALSE(help->download(platform::toQString((resources / "Docs" / "Sample.zip").string())));

  clickLink(help->webView(), QStringLiteral("Site"));
  // Only the web link reached the desktop; the zip link was saved, never handed over.
  ASSERT_EQ(desktop->openedURLs.size(), 1u);

  // completionHandler must run when the close button is clicked; the button is found by its object
  // name.
  bool completed = false;
  help->completionHandler = [&] { completed = true; };
  auto* close = help->window()->findChild<QPushButton*>(QStringLiteral("closeButton"));
  ASSERT_TRUE(close);
  close->click();
  EXPECT_TRUE(completed);
}

// Loads the real guide from the source tree's resources, checks two phrases of its text, then
// saves a grab of the window in the light and the dark theme.
TEST_F(HelpTest, TheApplicationCarriesItsGuide) {
  QVEngineEnvironment::setResourceFolder(fs::path(QV_SOURCE_RESOURCES));
  std::unique_ptr<QVHelpWindowController> help(ZKWindowController::controller<QVHelpWindowController>());
  EXPECT_TRUE(help->webView()->toPlainText().contains(QStringLiteral("Writing Modules")));
  EXPECT_TRUE(help->webView()->toPlainText().contains(QStringLiteral("user_options")));
  help->window()->resize(640, 560);
  for (const char* theme : {"DDLightTheme", "DDDarkTheme"}) {
    useTheme(theme);
    qvtesting::saveGrab(help->window(), "edit-help", theme);
  }
  // The light theme is restored so later tests do not start in the dark one.
  useTheme("DDLightTheme");
}

// The size hint should widen past the base width only for content that cannot wrap, such as a pre
// line, and then by no more than the screen cap; a long paragraph or a table must fit the base
// width.
TEST_F(HelpTest, TheBrowserAsksForTheWidthOfWhatCannotWrap) {
  const QString codeLine =
      QStringLiteral("{\"type\": \"finished\", \"options\": {\"result\": \"12 °C\", \"success\": true}}");
  const QString paragraph =
      QStringLiteral("A module is a small script that runs at a fixed interval. ").repeated(12);
  QVHelpBrowser base;
  const int baseWidth = base.sizeHint().width();
  // screenCap is two thirds of the available screen width in integer pixels; a 1920-pixel screen
  // gives 1280.
  const int screenCap = base.screen()->availableGeometry().width() * 2 / 3;
  struct Case {
    const char* name;
    QString html;
    // The width the browser should at least ask for beyond its frame and scroll bar, and whether the
    // document then shows without scrolling sideways.
    bool widerThanBase;
    bool cappedByTheScreen;
  };
  const Case cases[] = {
      {"a short paragraph", QStringLiteral("<p>Short.</p>"), false, false},
      {"a long paragraph wraps", QStringLiteral("<p>%1</p>").arg(paragraph), false, false},
      {"a code line cannot wrap", QStringLiteral("<pre>%1</pre>").arg(codeLine.toHtmlEscaped()), true, false},
      {"a table squeezes into the room there is",
       QStringLiteral("<table><tr><td><code>user_options.minimumRefreshInterval.specialType</code></td>"
                      "<td>%1</td></tr></table>")
           .arg(paragraph),
       false, false},
      {"a code line wider than the screen allows",
       QStringLiteral("<pre>%1</pre>").arg(codeLine.repeated(6).toHtmlEscaped()), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVHelpBrowser browser;
    browser.setHtml(c.html);
    const QSize hint = browser.sizeHint();
    EXPECT_GE(hint.width(), baseWidth);
    EXPECT_EQ(hint.width() > baseWidth, c.widerThanBase) << hint.width() << " against " << baseWidth;
    // std::max keeps the bound meaningful on a screen so narrow that two thirds of it falls below
    // the base width.
    EXPECT_LE(hint.width(), std::max(baseWidth, screenCap));
    browser.resize(hint.width(), 300);
    browser.show();
    // runUntil waits for the window to become visible, and runFor then lets events run briefly so
    // layout settles before the scroll bar is read.
    ASSERT_TRUE(runUntil([&] { return browser.isVisible(); }));
    runFor(0.05);
    // A horizontal scroll bar appears only when the hint was capped by the screen; otherwise the
    // hinted width fits the whole document.
    EXPECT_EQ(browser.horizontalScrollBar()->isVisible(), c.cappedByTheScreen);
    // A new document asks afresh.
    browser.setHtml(QStringLiteral("<p>Short.</p>"));
    EXPECT_EQ(browser.sizeHint().width(), baseWidth);
  }
}

// A 400-pixel-wide image in the package cannot wrap, so it must raise both the narrowest content
// width and the size hint to at least 400.
TEST_F(HelpTest, AnImageThatCannotShrinkCountsForTheWidth) {
  const fs::path package = root() / "packages" / "Pictured.quorvanemodule";
  fs::create_directories(package);
  QImage wide(400, 20, QImage::Format_RGB32);
  wide.fill(Qt::darkCyan);
  ASSERT_TRUE(wide.save(platform::toQString((package / "wide.png").string())));
  write(package / "README.html", "<html><body><p>A picture:</p><img src=\"wide.png\"></body></html>");
  QVHelpBrowser browser;
  // The package folder is set first, so wide.png lies inside the package when the page loads it.
  browser.setPackageFolder(platform::toQString(package.string()));
  ASSERT_TRUE(browser.showDocument(platform::toQString((package / "README.html").string())));
  EXPECT_GE(browser.narrowestContentWidth(), 400);
  EXPECT_GE(browser.sizeHint().width(), 400);
}

}  // namespace
}  // namespace windowstest

namespace helpreflowtest {

// The built-in modules' plain-text help is laid out by the Help tab, which wraps each line at its own
// width: a paragraph kept on one line reflows there, while one wrapped by hand at some column would
// break again before its last word and leave that word alone on a line. So every paragraph of such a
// help text is one line; a line may be followed directly only by the items of a list ("- ...").
TEST(BundledHelpTextTest, EveryParagraphIsOneLine) {
  // texts counts the modules that have a README.txt, so an empty or missing set fails the test
  // instead of passing with nothing checked.
  int texts = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(QV_SOURCE_RESOURCES) / "Modules")) {
    const auto path = entry.path() / "README.txt";
    if (!std::filesystem::exists(path)) continue;
    ++texts;
    SCOPED_TRACE(path.string());
    std::ifstream file(path);
    std::string previous;
    // previous is updated by the loop's increment after each line, so the first line is paired
    // with an empty previous and always passes.
    for (std::string line; std::getline(file, line); previous = line) {
      // A line passes after an empty line, when it is empty itself, or when it starts a list item
      // with "- "; any other line right after a non-empty line is a hand-wrapped paragraph.
      if (previous.empty() || line.empty() || line.rfind("- ", 0) == 0) continue;
      ADD_FAILURE() << "a paragraph goes on past its line, wrapped by hand:\n" << previous << "\n" << line;
    }
  }
  EXPECT_GT(texts, 0) << "no built-in module has a plain-text help";
}

}  // namespace helpreflowtest
