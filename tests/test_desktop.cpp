// The program on a real desktop: the open dialog driven with real keys and clicks through a
// real X server (xcb) and a real Wayland compositor (Weston), the window's identity and icon as
// docks see them, and its place on small, scaled screens. Each run has servers of its own
// (tests/support/DisplayServer.h); input goes in through the X server with xdotool, so under
// Wayland it reaches the program through Weston as a learner's would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>
#include <vector>

#include "shell/Unit1.h"
#include "tests/support/DisplayServer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/QtPrinters.h"

namespace {

// Cap on a step of a learner's script waiting for the program, in milliseconds.
constexpr int kStepTimeoutMs = 20000;
// Between two keys typed, in milliseconds: a quick typist, the program answers in between.
constexpr int kTypeDelayMs = 15;

bool OnWayland() {
  return QGuiApplication::platformName() == "wayland";
}

QString Display() {
  return CurrentTestDisplay()->x->Display();
}

// Where the last pointer motion over the main window was, in its own coordinates.
class PointerWatch : public QObject {
 public:
  explicit PointerWatch(QWidget *window) : window_(window) { qApp->installEventFilter(this); }
  bool seen = false;
  QPoint local;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::MouseMove && watched->isWidgetType()) {
      auto *widget = static_cast<QWidget *>(watched);
      if (widget->window() == window_) {
        seen = true;
        local = widget->mapTo(window_, static_cast<QMouseEvent *>(event)->position().toPoint());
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
  // Runs xdotool on the test's X server; the next step waits for it to finish.
  void Xdo(const QStringList &args) {
    tool_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", Display());
    tool_->setProcessEnvironment(env);
    tool_->start("xdotool", args);
  }
  bool ToolDone() const {
    return !tool_ || (tool_->state() == QProcess::NotRunning && tool_->exitCode() == 0);
  }

  // Runs every step; the name of the step it got stuck at, or "" when all were done.
  QString Run() {
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      while (next_ < steps_.size() && ToolDone() && steps_[next_].ready()) {
        steps_[next_].act();
        ++next_;
      }
    });
    timer.start();
    const bool done = QTest::qWaitFor(
        [this] { return next_ == steps_.size() && ToolDone(); }, kStepTimeoutMs * 4);
    timer.stop();
    if (done) return QString();
    return next_ < steps_.size() ? QString(steps_[next_].what) : "the last tool run";
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::unique_ptr<QProcess> tool_;
};

QStringList VisibleWindowsBut(const QWidget *main) {
  QStringList names;
  for (const QWidget *w : QApplication::topLevelWidgets())
    if (w != main && w->isVisible())
      names << QString("%1 %2x%3").arg(w->metaObject()->className()).arg(w->width()).arg(w->height());
  return names;
}

// Windows the X server shows (mapped and viewable) besides the main window.
QStringList ViewableXWindowsBut(const QWidget *main) {
  QStringList others;
  const QString tree = Run("xwininfo", {"-root", "-children"}, {"DISPLAY=" + Display()}).value_or("");
  for (const QString &line : tree.split('\n')) {
    const QString id = line.trimmed().section(' ', 0, 0);
    if (!id.startsWith("0x") || id.toULongLong(nullptr, 16) == main->winId()) continue;
    const QString info = Run("xwininfo", {"-id", id}, {"DISPLAY=" + Display()}).value_or("");
    if (info.contains("IsViewable") && !line.contains("Weston Compositor")) others << line.trimmed();
  }
  return others;
}

// Type a sound file's full path into the open dialog, press Return, then click Start once: the
// run starts, and nothing of the dialog is left on the screen.
TEST(OpenDialog, TypedPathReturnThenOneClickOnStart) {
  const QString path = QString::fromStdString(fixtures::MakeToneMp3("talk.mp3", 20000));
  TForm1 form;
  PointerWatch pointer(&form);
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QFileDialog *dialog = form.FileOpen1Dialog;
  QLineEdit *name = dialog->findChild<QLineEdit *>("fileNameEdit");
  ASSERT_NE(nullptr, name);

  // The main window's top-left on the X server's screen, found by pointing into it: under
  // Wayland only the compositor knows where it put the window.
  const QPoint probe(300, 300);
  QPoint origin;
  QStringList left_over, left_mapped;  // what is on the screen once the dialog has closed
  Learner learner;
  learner.Then("the main window is active", [&] { return form.isActiveWindow(); },
               [&] { learner.Xdo({"mousemove", "--sync", QString::number(probe.x()),
                                  QString::number(probe.y())}); });
  learner.Then("the pointer is seen over the main window", [&] { return pointer.seen; },
               [&] {
                 origin = probe - pointer.local;
                 learner.Xdo({"key", "ctrl+o"});
               });
  learner.Then("the dialog takes typing", [&] { return dialog->isActiveWindow() && name->hasFocus(); },
               [&] { learner.Xdo({"type", "--delay", QString::number(kTypeDelayMs), path}); });
  learner.Then("the path is typed", [&] { return name->text() == path; },
               [&] { learner.Xdo({"key", "Return"}); });
  learner.Then("the file is open", [&] { return !dialog->isVisible() && form.ui.ButtonStart->isEnabled(); },
               [&] {
                 left_over = VisibleWindowsBut(&form);
                 if (!OnWayland()) left_mapped = ViewableXWindowsBut(&form);
                 const QPoint start = origin + form.ui.ButtonStart->mapTo(&form, form.ui.ButtonStart->rect().center());
                 learner.Xdo({"mousemove", "--sync", QString::number(start.x()),
                              QString::number(start.y()), "click", "1"});
               });
  ASSERT_EQ(QString(), learner.Run()) << "stuck waiting for this";

  EXPECT_TRUE(QTest::qWaitFor([&] { return form.Timer1->isActive(); }, kStepTimeoutMs))
      << "the click on Start was lost";
  EXPECT_EQ(QStringList(), left_over);
  EXPECT_EQ(QStringList(), left_mapped);
}

}  // namespace
