// The program on a real desktop: the open dialog driven with real keys and clicks through a
// real X server (xcb) and a real Wayland compositor (Weston), the window's identity and icon as
// docks see them, and its place on small, scaled screens. Each run has servers of its own
// (tests/support/DisplayServer.h); input goes in through the X server with xdotool, so under
// Wayland it reaches the program through Weston as a learner's would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "media/player/AvPlayer.h"
#include "shell/Unit1.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DisplayServer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HeldSource.h"
#include "tests/support/QtPrinters.h"

namespace {

// Cap on a step of a learner's script waiting for the program, in milliseconds.
constexpr int kStepTimeoutMs = 20000;
// Cap on the real program coming up with its window, in milliseconds.
constexpr int kProgramTimeoutMs = 20000;
// Between two looks at the program or its log, in milliseconds.
constexpr int kPollMs = 20;
// Between two keys typed, in milliseconds: a quick typist, the program answers in between.
constexpr int kTypeDelayMs = 15;
// A typed text that stays wrong this long after the typing ended is taken as mistyped, in
// milliseconds; keys still on their way land before it is typed again, or are typed over.
constexpr int kMistypedAfterMs = 1000;

bool OnWayland() {
  return QGuiApplication::platformName() == "wayland";
}

QString Display() {
  return CurrentTestDisplay()->x->Display();
}

// Where the program was last told the pointer is over the main window, in its own coordinates:
// by a motion, or by the enter event that comes when the window appears under a resting
// pointer (a Wayland compositor tells the first place over a surface only there).
class PointerWatch : public QObject {
 public:
  explicit PointerWatch(QWidget *window) : window_(window) { qApp->installEventFilter(this); }
  bool seen = false;
  QPoint local;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    const bool enter = event->type() == QEvent::Enter;
    if ((enter || event->type() == QEvent::MouseMove) && watched->isWidgetType()) {
      auto *widget = static_cast<QWidget *>(watched);
      if (widget->window() == window_) {
        const QPointF at = enter ? static_cast<QEnterEvent *>(event)->position()
                                 : static_cast<QMouseEvent *>(event)->position();
        seen = true;
        local = widget->mapTo(window_, at.toPoint());
      }
    }
    return false;
  }

 private:
  QWidget *window_;
};

// What a learner does, one step after the other: each waits until the program shows what the
// learner would wait for, then acts. Driven by a timer, so it goes on inside the dialog's own
// event loop.
class Learner : public QObject {
 public:
  struct Step {
    const char *what;
    std::function<bool()> ready;
    std::function<void()> act;
  };

  void Then(const char *what, std::function<bool()> ready, std::function<void()> act) {
    steps_.push_back({what, std::move(ready), std::move(act)});
  }
  // Runs xdotool on the test's X server; the next step waits for it to finish. A run that does
  // not start or fails ends the script at once, saying so, instead of leaving the next step to
  // wait out its cap for a key that was never sent.
  void Xdo(const QStringList &args) {
    tool_what_ = "xdotool " + args.join(' ');
    tool_step_ = std::min(next_, steps_.size() - 1);
    ChildProcess::Options o;
    o.argv.push_back("xdotool");
    for (const QString &a : args) o.argv.push_back(a.toStdString());
    o.env = {"DISPLAY=" + Display().toStdString()};
    try {
      tool_ = std::make_unique<ChildProcess>(std::move(o));
    } catch (const std::exception &e) {
      tool_.reset();
      Fail(tool_what_ + " did not start: " + e.what());
    }
  }
  // True once the last tool run has exited with 0.
  bool ToolDone() {
    if (!tool_) return failure_.isEmpty();
    if (tool_->Running()) return false;
    const int status = tool_->Wait(std::chrono::milliseconds(0));
    tool_.reset();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    Fail(WIFEXITED(status)
             ? QString("%1 exited with status %2").arg(tool_what_).arg(WEXITSTATUS(status))
             : QString("%1 ended by signal %2").arg(tool_what_).arg(WTERMSIG(status)));
    return false;
  }

  // Runs every step; the name of the step it got stuck at (or the tool run that failed, and
  // how), or "" when all were done.
  QString Run() {
    QTimer timer;
    timer.setInterval(5);
    QElapsedTimer waiting;
    waiting.start();
    QObject::connect(&timer, &QTimer::timeout, [this, &waiting] {
      while (next_ < steps_.size() && ToolDone() && steps_[next_].ready()) {
        steps_[next_].act();
        ++next_;
        waiting.restart();
      }
      // A step stuck (or a tool failed) while a modal box runs its own loop would hold up the
      // wait below for ever: the box is closed so that the test fails instead.
      if (given_up_ || waiting.elapsed() > kStepTimeoutMs * 4) {
        given_up_ = true;
        if (QWidget *modal = QApplication::activeModalWidget()) modal->close();
      }
    });
    timer.start();
    const bool done = QTest::qWaitFor(
        [this] { return given_up_ || (next_ == steps_.size() && ToolDone()); }, kStepTimeoutMs * 4);
    timer.stop();
    if (done && !given_up_) return QString();
    if (!failure_.isEmpty()) return failure_;
    return next_ < steps_.size() ? QString(steps_[next_].what) : "the last tool run";
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  bool given_up_ = false;
  std::unique_ptr<ChildProcess> tool_;
  // The last tool run, and the step that ran it.
  QString tool_what_;
  size_t tool_step_ = 0;
  // What ended the script early: the step whose tool failed, and how.
  QString failure_;

  void Fail(const QString &how) {
    if (failure_.isEmpty()) failure_ = QString("at \"%1\": %2").arg(steps_[tool_step_].what, how);
    given_up_ = true;
  }
};

QStringList VisibleWindowsBut(const QWidget *main) {
  QStringList names;
  for (const QWidget *w : QApplication::topLevelWidgets())
    if (w != main && w->isVisible())
      names
          << QString("%1 %2x%3").arg(w->metaObject()->className()).arg(w->width()).arg(w->height());
  return names;
}

// Windows the X server shows (mapped and viewable) besides the main window.
QStringList ViewableXWindowsBut(const QWidget *main) {
  QStringList others;
  const QString tree =
      Run("xwininfo", {"-root", "-children"}, {"DISPLAY=" + Display()}).value_or("");
  for (const QString &line : tree.split('\n')) {
    const QString id = line.trimmed().section(' ', 0, 0);
    if (!id.startsWith("0x") || id.toULongLong(nullptr, 16) == main->winId()) continue;
    const QString info = Run("xwininfo", {"-id", id}, {"DISPLAY=" + Display()}).value_or("");
    if (info.contains("IsViewable") && !line.contains("Weston Compositor"))
      others << line.trimmed();
  }
  return others;
}

// Before the click that follows a held open, room for it to reach the program, so that a
// window acting on input during the open would have acted on it then. In milliseconds.
constexpr int kClickArrivesMs = 300;

// Type a sound file's full path into the open dialog, press Return, then click Start once: the
// run starts, and nothing of the dialog is left on the screen. Where the file takes its time to
// open (held here) and the click comes meanwhile, on Start not yet enabled, it waits until the
// file has opened and then starts the run.
TEST(OpenDialog, TypedPathReturnThenOneClickOnStart) {
#if defined(__SANITIZE_ADDRESS__) && QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
  // Qt 6.4's Wayland client destroys a closing window's frame callback without the lock its
  // event thread takes to do the same; at the sanitizer's pace the dialog's close meets a frame
  // now and then (about 1 in 70) and libwayland aborts on the second destroy. Later Qt takes the
  // lock; the plain build checks this row under Wayland.
  if (OnWayland()) GTEST_SKIP() << "Qt 6.4's Wayland client races on a closing window's frame";
#endif
  const QString path = QString::fromStdString(fixtures::MakeToneMp3("talk.mp3", 20000));
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "click while the file opens" : "click once the file is open");
    const auto gate = std::make_shared<Gate>();
    if (!held) gate->Release();
    // The main window's top-left on the X server's screen, found by pointing into it: under
    // Wayland only the compositor knows where it put the window. The pointer rests at the probe
    // before the window appears, so every place the program is told is the probe's.
    const QPoint probe(300, 300);
    ASSERT_TRUE(Xdotool(Display(), {"mousemove", "--sync", QString::number(probe.x()),
                                    QString::number(probe.y())}));
    TForm1 form(std::make_unique<AvPlayer>(
        [gate](const std::string &file) {
          gate->Pass();
          return OpenAudioFile(file);
        },
        OpenSdlAudioOutput));
    PointerWatch pointer(&form);
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QFileDialog *dialog = form.FileOpen1Dialog;
    QLineEdit *name = dialog->findChild<QLineEdit *>("fileNameEdit");
    ASSERT_NE(nullptr, name);

    QPoint origin;
    QStringList left_over, left_mapped;  // what is on the screen once the dialog has closed
    QElapsedTimer clicked;
    const auto click_start = [&] {
      const QPoint start =
          origin + form.ui.ButtonStart->mapTo(&form, form.ui.ButtonStart->rect().center());
      clicked.start();
      return QStringList{"mousemove", QString::number(start.x()), QString::number(start.y()),
                         "click", "1"};
    };
    Learner learner;
    learner.Then(
        "the main window is active", [&] { return form.isActiveWindow(); }, [] {});
    learner.Then(
        "the pointer is seen over the main window", [&] { return pointer.seen; },
        [&] {
          origin = probe - pointer.local;
          learner.Xdo({"key", "ctrl+o"});
        });
    learner.Then(
        "the dialog takes typing", [&] { return dialog->isActiveWindow() && name->hasFocus(); },
        [&] {
          learner.Xdo({"type", "--delay", QString::number(kTypeDelayMs), path});
        });
    // Weston's X11 input drops the odd key of a quick typist on a busy machine; as a learner
    // would, a name that stays mistyped is typed again over itself.
    QString seen;
    QElapsedTimer unchanged;
    bool selected = false;
    learner.Then(
        "the path is typed",
        [&] {
          if (name->text() == path) return true;
          if (selected) {
            selected = false;
            unchanged.invalidate();
            learner.Xdo({"type", "--delay", QString::number(kTypeDelayMs), path});
          } else if (name->text() != seen || !unchanged.isValid()) {
            seen = name->text();
            unchanged.start();
          } else if (unchanged.elapsed() >= kMistypedAfterMs) {
            selected = true;
            learner.Xdo({"key", "ctrl+a"});
          }
          return false;
        },
        [&] {
          learner.Xdo({"key", "Return"});
        });
    if (held) {
      learner.Then(
          "the file is opening", [&] { return gate->Reached() && !dialog->isVisible(); },
          [&] { learner.Xdo(click_start()); });
      learner.Then(
          "the click has had time to arrive", [&] { return clicked.elapsed() >= kClickArrivesMs; },
          [&] { gate->Release(); });
    }
    learner.Then(
        "the file is open", [&] { return !dialog->isVisible() && form.MediaPlayer1->IsOpen(); },
        [&] {
          left_over = VisibleWindowsBut(&form);
          if (!OnWayland()) left_mapped = ViewableXWindowsBut(&form);
          if (!held) learner.Xdo(click_start());
        });
    ASSERT_EQ(QString(), learner.Run()) << "stuck waiting for this";

    EXPECT_TRUE(QTest::qWaitFor([&] { return form.Timer1->isActive(); }, kStepTimeoutMs))
        << "the click on Start was lost";
    EXPECT_EQ(QStringList(), left_over);
    EXPECT_EQ(QStringList(), left_mapped);
  }
}

// A learner used to menus' Alt letters tries Alt+O and Alt+X in each setting box, its text
// selected as Tab leaves it: the letters are not typed over the setting, no dialog opens and
// the program goes on. Tab to the next box follows, so once that box has the focus the keys
// before it have been handled.
TEST(SettingBoxes, AltLettersChangeNothing) {
  TForm1 form;
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QLineEdit *const boxes[] = {form.ui.EditLongSoundDuration, form.ui.EditShortSoundDuration,
                              form.ui.EditNumberOfTrials};
  const char *const focused[] = {
      "the long excerpt's box has the focus", "the short excerpt's box has the focus",
      "the trials' box has the focus", "the long excerpt's box has the focus again"};
  // Should the dialog open all the same, the learner closes it and goes on.
  bool dialog_opened = false;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (!form.FileOpen1Dialog->isVisible()) return;
    dialog_opened = true;
    form.FileOpen1Dialog->reject();
  });
  closer.start(kPollMs);

  QStringList left_over;
  Learner learner;
  for (int i = 0; i < 4; ++i) {
    learner.Then(
        focused[i],
        [&, i] { return !form.isVisible() || (form.isActiveWindow() && boxes[i % 3]->hasFocus()); },
        [&, i] {
          if (i < 3)
            learner.Xdo({"key", "--delay", QString::number(kTypeDelayMs), "alt+o", "alt+x", "Tab"});
          else
            left_over = VisibleWindowsBut(&form);
        });
  }
  ASSERT_EQ(QString(), learner.Run()) << "stuck waiting for this";

  EXPECT_EQ(true, form.isVisible()) << "the program ended";
  EXPECT_EQ(false, dialog_opened) << "the open dialog came up";
  EXPECT_EQ(QStringList(), left_over);
  EXPECT_EQ((QStringList{"15", "3", "3"}),
            (QStringList{boxes[0]->text(), boxes[1]->text(), boxes[2]->text()}))
      << "the settings the next Start would read";
}

// The installed program, started as the desktop starts it, on a display of its own choosing.
// Its output goes to a log of its own, for the failure message.
class Program {
 public:
  explicit Program(const QStringList &env, const QString &log = QString())
      : log_(log.isEmpty() ? NewLog() : log) {
    ChildProcess::Options o;
    o.argv = {QV_PROGRAM};
    for (const QString &e : env) o.env.push_back(e.toStdString());
    o.log = log_.toStdString();
    process_ = ChildProcess(o);
  }
  ~Program() {
    process_.Signal(SIGTERM);  // ends as the close box does
    process_.Wait(std::chrono::milliseconds(kProgramTimeoutMs));
  }
  bool Running() { return process_.Running(); }

  // How it stands and what it wrote, for a failure message.
  std::string Account() {
    QString state = "still running";
    if (!process_.Running()) {
      const int status = process_.Wait(std::chrono::milliseconds(0));
      state = WIFSIGNALED(status) ? QString("ended by signal %1").arg(WTERMSIG(status))
                                  : QString("exited with status %1").arg(WEXITSTATUS(status));
    }
    QFile file(log_);
    const QString output = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : "";
    return QString("the program %1; its output:\n%2").arg(state, output).toStdString();
  }

 private:
  static QString NewLog() {
    static int count = 0;
    return QString::fromStdString(fixtures::TempDir()) + QString("/program-%1.log").arg(++count);
  }

  QString log_;
  ChildProcess process_;
};

// Waits for what() to give a non-empty text while the program runs; that text, or "".
template <typename F>
QString WaitFor(Program &program, F what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
  while (program.Running() && std::chrono::steady_clock::now() < end) {
    if (const QString found = what(); !found.isEmpty()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return QString();
}

// The X window id of the program's main window on display, once it is shown.
QString MainWindowOf(Program &program, const QString &display) {
  return WaitFor(program, [&] {
    return Run("xdotool", {"search", "--onlyvisible", "--name", "^QUARNEVISTOL$"},
               {"DISPLAY=" + display})
        .value_or("")
        .section('\n', 0, 0)
        .trimmed();
  });
}

// A window's property as xprop shows it, whole (xprop cuts long ones short by default).
QString XProp(const QString &display, const QString &window, const QString &property) {
  return Run("xprop", {"-len", "100000000", "-id", window, property}, {"DISPLAY=" + display})
      .value_or("");
}

// A key's value in the desktop entry the package installs.
QString DesktopEntry(const QString &key) {
  QFile file(QV_DESKTOP_ENTRY);
  if (!file.open(QIODevice::ReadOnly)) return "(no desktop entry)";
  for (const QString &line : QString::fromUtf8(file.readAll()).split('\n'))
    if (line.startsWith(key + "=")) return line.mid(key.size() + 1);
  return QString();
}

// Docks and task bars match the window to its launcher: under X by WM_CLASS against the
// entry's StartupWMClass, under Wayland by the app id against the entry's file name.
TEST(Launcher, WindowMatchesItsDesktopEntry) {
  const QString entry_id = QFileInfo(QV_DESKTOP_ENTRY).completeBaseName();
  EXPECT_EQ(QString("org.quarnevistol.Quarnevistol"), entry_id);
  if (OnWayland()) {
    const QString log = QString::fromStdString(fixtures::TempDir()) + "/wayland-protocol.log";
    Program program({"WAYLAND_DEBUG=client"}, log);
    const QString app_id = WaitFor(program, [&] {
      QFile file(log);
      if (!file.open(QIODevice::ReadOnly)) return QString();
      const QString text = QString::fromUtf8(file.readAll());
      const qsizetype at = text.indexOf(".set_app_id(\"");
      return at < 0 ? QString() : text.mid(at + 13).section('"', 0, 0);
    });
    EXPECT_EQ(entry_id, app_id);
    return;
  }
  Program program({});
  const QString window = MainWindowOf(program, Display());
  ASSERT_NE(QString(), window) << "no window: " << program.Account();
  // WM_CLASS(STRING) = "instance", "class"
  const QString wm_class = XProp(Display(), window, "WM_CLASS");
  EXPECT_EQ(DesktopEntry("StartupWMClass"), wm_class.section('"', 3, 3))
      << wm_class.trimmed().toStdString();
}

// The window carries the icon in every size installed for the desktop, so a dock draws it at
// its own size.
TEST(Launcher, WindowIconInEveryInstalledSize) {
  // Weston 10 to 16 (Debian 12 to testing) offer no xdg-toplevel-icon-v1, which Qt 6.11 would use.
  if (OnWayland()) GTEST_SKIP() << "Weston has no protocol for a window's icon";
  QStringList installed;
  for (const QString &file : QDir(QV_ICON_DIR).entryList({"quarnevistol-*.png"})) {
    const QString size = file.section('-', 1).section('.', 0, 0);
    installed << size + "x" + size;
  }
  ASSERT_FALSE(installed.isEmpty());
  Program program({});
  const QString window = MainWindowOf(program, Display());
  ASSERT_NE(QString(), window) << "no window: " << program.Account();
  // Each image is listed as "Icon (W x H):".
  QStringList carried;
  const QString icons = XProp(Display(), window, "_NET_WM_ICON");
  for (qsizetype at = icons.indexOf("Icon ("); at >= 0; at = icons.indexOf("Icon (", at + 1))
    carried << icons.mid(at + 6).section(')', 0, 0).remove(' ');
  const auto by_size = [](const QString &a, const QString &b) {
    return a.section('x', 0, 0).toInt() < b.section('x', 0, 0).toInt();
  };
  std::sort(installed.begin(), installed.end(), by_size);
  std::sort(carried.begin(), carried.end(), by_size);
  EXPECT_EQ(installed, carried);
}

// A window's outer frame on the X server's screen, in device pixels: the window manager's
// frame where there is one, else the window itself.
QRect FrameOf(const QString &display, QString window, bool outer = true) {
  const QString root = Run("xwininfo", {"-root"}, {"DISPLAY=" + display})
                           .value_or("")
                           .section("Window id: ", 1)
                           .section(' ', 0, 0);
  while (outer) {
    const QString tree =
        Run("xwininfo", {"-tree", "-id", window}, {"DISPLAY=" + display}).value_or("");
    const QString parent = tree.section("Parent window id: ", 1).section(' ', 0, 0);
    if (parent.isEmpty() || parent.toULongLong(nullptr, 16) == root.toULongLong(nullptr, 16)) break;
    window = parent;
  }
  const QString info = Run("xwininfo", {"-id", window}, {"DISPLAY=" + display}).value_or("");
  const auto value = [&](const char *label) {
    return info.section(label, 1).section('\n', 0, 0).trimmed().toInt();
  };
  return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"),
               value("Height:"));
}

// On a small screen the window keeps its designed place where it fits, and is otherwise moved
// just enough to lie within the screen: at 1, 1.5 and 2 times scale, bare and with a window
// manager's frame.
TEST(Window, PlacedWithinASmallScaledScreen) {
  if (OnWayland()) GTEST_SKIP() << "a Wayland client does not place its window";
  struct Case {
    const char *scale;
    bool window_manager;
  };
  const Case cases[] = {{"1", false}, {"1.5", false}, {"2", false}, {"1", true}, {"1.5", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("scale ") + c.scale + (c.window_manager ? " with openbox" : ""));
    const QSize screen(1024, 768);
    XServer x(screen);
    std::unique_ptr<ChildProcess> wm;
    if (c.window_manager) {
      ChildProcess::Options o;
      o.argv = {"openbox", "--sm-disable"};
      o.env = {"DISPLAY=" + x.Display().toStdString()};
      wm = std::make_unique<ChildProcess>(o);
      const auto end =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
      while (!::Run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, {"DISPLAY=" + x.Display()})
                  .value_or("")
                  .contains("window id") &&
             wm->Running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    Program program({"DISPLAY=" + x.Display(), QString("QT_SCALE_FACTOR=") + c.scale});
    const QString window = MainWindowOf(program, x.Display());
    ASSERT_NE(QString(), window) << "no window: " << program.Account();
    // Where the frame should be, in device pixels: at the designed place, or where that is off
    // the screen, against its right or bottom edge, or its left or top when larger.
    const double scale = std::stod(c.scale);
    const auto expected = [](int designed, int size, int length) {
      return std::max(0, std::min(designed, length - size));
    };
    const auto placed = [&](const QRect &frame) {
      return std::abs(expected(int(192 * scale), frame.width(), screen.width()) - frame.x()) <= 1 &&
             std::abs(expected(int(114 * scale), frame.height(), screen.height()) - frame.y()) <= 1;
    };
    // A window manager frames the window after it is shown, and the program moves it then.
    QRect frame;
    WaitFor(program, [&] {
      frame = FrameOf(x.Display(), window);
      const bool framed =
          !c.window_manager || frame.size() != FrameOf(x.Display(), window, false).size();
      return framed && placed(frame) ? QString("placed") : QString();
    });
    EXPECT_NEAR(expected(int(192 * scale), frame.width(), screen.width()), frame.x(), 1);
    EXPECT_NEAR(expected(int(114 * scale), frame.height(), screen.height()), frame.y(), 1);
    if (c.scale == std::string("1")) {
      EXPECT_EQ(QPoint(192, 114), frame.topLeft());
    }
  }
}

}  // namespace
