// The error box: its text and caption, and which failures reach it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <stdexcept>
#include <vector>

#include "media/Exceptions.h"
#include "shell/ErrorReporting.h"
#include "shell/ErrorText.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/RecordedWindow.h"

namespace {

struct TextCase {
  const char *message;  // UTF-8
  const char *shown;
};

TEST(ErrorBoxText, PeriodOnlyAfterCharactersAboveThePeriod) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {".", "."},
      {"/", "/."},  // the two just above "."
      {"0", "0."},
      {"?", "?."},
      {"a", "a."},
      {"Z", "Z."},
      {"7", "7."},
      {":", ":."},
      {"\xC3\xA9", "\xC3\xA9."},  // é
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "Gr\xC3\xB6\xC3\x9F"
       "e."},
      {"\xE6\x96\x87", "\xE6\x96\x87."},          // a CJK letter
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5."},  // beyond one UTF-16 unit
      {"!", "!"},
      {",", ","},
      {"-", "-"},
      {")", ")"},
      {" ", " "},
      {"No MCI device open", "No MCI device open."},
      {"Not enough timers available", "Not enough timers available."},
      {"Already done.", "Already done."},
  };
  for (const TextCase &c : cases)
    EXPECT_EQ(QString::fromUtf8(c.shown), ErrorBoxText(QString::fromUtf8(c.message)))
        << "message: \"" << c.message << "\"";
}

TEST(ApplicationTitle, FileNameCutAtFirstDotAndLoweredAfterTheFirstCharacter) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"/usr/bin/LISTEN.EXE", "Listen"},
      {"/opt/Listen.Trainer.exe", "Listen"},
      {"/home/a/listen.exe", "listen"},
      {"my.listener.exe", "my"},
      {"/usr/local/bin/quarnevistol", "quarnevistol"},
      {"/usr/bin/QUARNEVISTOL", "Quarnevistol"},
      {"/tmp/v1.2/Tool", "Tool"},  // dots in folders do not count
      {"/tmp/\xC3\x89"
       "COUTE.bin",
       "\xC3\x89"
       "coute"},
      {"/tmp/.hidden", ""},
  };
  for (const auto &[path, title] : cases)
    EXPECT_EQ(QString::fromUtf8(title), TitleFromExecutablePath(QString::fromUtf8(path))) << path;
  EXPECT_EQ(QString("test_errors"), ApplicationTitle());
}

// Records what the error box would show.
class Dispatching : public ::testing::Test {
 protected:
  void SetUp() override {
    SetErrorBoxHook([this](const QString &text, const QString &caption) {
      shown.push_back(text);
      captions.push_back(caption);
    });
  }
  void TearDown() override { SetErrorBoxHook(nullptr); }
  std::vector<QString> shown;
  std::vector<QString> captions;
};

TEST_F(Dispatching, EveryFailureButAbortReachesTheBoxAndNothingEscapes) {
  struct Case {
    const char *what;
    std::function<void()> handler;
    std::vector<QString> shown;
  };
  const std::vector<Case> cases = {
      {"no failure", [] {}, {}},
      {"EAbort", [] { throw EAbort(); }, {}},
      {"EAbort with text", [] { throw EAbort("stop here"); }, {}},
      {"device error", [] { throw EMCIDeviceError(kNoDeviceOpen); }, {"No MCI device open."}},
      {"out of resources",
       [] { throw EOutOfResources("Not enough timers available"); },
       {"Not enough timers available."}},
      {"Exception with empty text", [] { throw Exception(""); }, {""}},
      {"std::exception", [] { throw std::logic_error("bad state"); }, {"bad state."}},
      {"UTF-8 text",
       [] { throw Exception("Datei \xC3\xBC"); },
       {QString::fromUtf8("Datei \xC3\xBC.")}},
      {"not an exception class", [] { throw 42; }, {""}},
  };
  for (const Case &c : cases) {
    shown.clear();
    captions.clear();
    Dispatch(c.handler);
    EXPECT_EQ(c.shown, shown) << c.what;
    for (const QString &caption : captions) EXPECT_EQ(ApplicationTitle(), caption) << c.what;
  }
}

TEST_F(Dispatching, WorkDoneBeforeTheFailureStaysDone) {
  int steps = 0;
  Dispatch([&] {
    ++steps;
    throw EMCIDeviceError(kNoDeviceOpen);
  });
  EXPECT_EQ(1, steps);
  EXPECT_EQ(1u, shown.size());
}

// The real box: stop icon, one OK, plain text, the title; timers keep firing while it is open.
TEST(ErrorBox, ModalStopBoxWithOneOkWhileTimersGoOn) {
  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start();

  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text, title;
  int buttons = 0;
  Qt::TextFormat format = Qt::AutoText;
  // Once the box is up, five more ticks; then read it and press OK. A box that never comes up
  // or blocks the timers is closed after 10 s, and the checks below fail.
  int ticks_at_open = -1, ticks_while_open = 0;
  QElapsedTimer waited;
  waited.start();
  QTimer watcher;
  watcher.setInterval(5);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box) return;
    if (ticks_at_open < 0) ticks_at_open = ticks;
    if (ticks < ticks_at_open + 5 && waited.elapsed() < 10'000) return;
    watcher.stop();
    icon = box->icon();
    text = box->text();
    title = box->windowTitle();
    buttons = static_cast<int>(box->buttons().size());
    format = box->textFormat();
    ticks_while_open = ticks - ticks_at_open;
    box->button(QMessageBox::Ok)->click();
  });
  watcher.start();
  ShowException("<b>not markup</b>");

  EXPECT_EQ(QMessageBox::Critical, icon);
  EXPECT_EQ(QString("<b>not markup</b>."), text);
  EXPECT_EQ(ApplicationTitle(), title);
  EXPECT_EQ(1, buttons);
  EXPECT_EQ(Qt::PlainText, format);
  EXPECT_GE(ticks_while_open, 5);
}

// A player whose seek fails with its device still open.
class RefusingPlayer : public RecordingPlayer {
 public:
  void Seek(int32_t) override { throw EMCIDeviceError("The device refused the position"); }
};

// A failing tick ends at the failure; the box shows it, and the timer goes on ticking.
TEST_F(Dispatching, ErrorFromTheTimerLeavesTheExerciseRunning) {
  auto owned = std::make_unique<RefusingPlayer>();
  owned->SetOpen(true);
  TForm1 form(std::move(owned));
  TForm1Probe(form).SoundFileDuration() = 60;
  form.ui.ButtonStart->setEnabled(true);
  form.ui.ButtonStart->click();
  ASSERT_TRUE(form.Timer1->isActive());
  form.Timer1->setInterval(10);
  // The failing tick does not advance, so each further tick fails again: two boxes show that
  // the timer went on.
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.size() >= 2; }, 5000));
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(QString("The device refused the position."), shown[0]);
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_TRUE(form.Timer1->isActive());
  EXPECT_TRUE(form.ui.ButtonStop->isEnabled());
  EXPECT_TRUE(form.ui.ImageBrelund->isVisibleTo(&form));  // done before the failing seek
}

}  // namespace
