// The main window as it opens: texts, states, focus, places, keys, and nothing cut off when
// scaled.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QtMath>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/PictureFit.h"
#include "shell/WindowPlace.h"
#include "shell/Unit1.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/RecordedWindow.h"

// Opens the main window and compares what it shows and how it reacts with fixed expected values.
// The fixture tests each work on a new, active form; two others check plain geometry functions
// that need no window. The scaling test starts this same executable again with one test selected,
// handing it a copy of environ, which POSIX leaves to the program to declare. The last tests build
// their own windows, some round a recording player, so that they can check what the window asks of
// it and when it closes it.
extern char **environ;

namespace {

// Gives each test its own form, so a test may resize it, overwrite texts or enable buttons without
// putting anything back.
class OpenWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    form.show();
    form.activateWindow();
    // QApplication::focusWidget() is null while no window is active, so the focus and key tests
    // depend on this wait. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  }
  // Searches the whole tree of children by object name and gives null when nothing matches, so
  // callers must check before use.
  QWidget *Widget(const char *name) { return form.findChild<QWidget *>(name); }
  TForm1 form;
};

TEST_F(OpenWindow, CaptionPlaceAndSize) {
  EXPECT_EQ(QString("QUARNEVISTOL"), form.windowTitle());
  // The place is that of the outer frame, while width() and height() below leave the frame out.
  EXPECT_EQ(QPoint(192, 114), form.frameGeometry().topLeft());
  // With the help box at its designed 169 the height must be 446; a box grown to 182 would make it
  // 459.
  EXPECT_EQ(492, form.width());
  // Taller only when the font in use wraps the help text into more rows than designed.
  EXPECT_EQ(446 + form.ui.RichEditHelp->height() - 169, form.height());
  EXPECT_EQ(Qt::WindowNoState, form.windowState());
  // families() holds the families asked for, not the font the system found for them, so this holds
  // on a machine without that font. value(0) gives an empty string if the list is empty.
  EXPECT_EQ(QString("MS Sans Serif"), form.font().families().value(0));
  EXPECT_EQ(8, form.font().pointSize());
}

TEST_F(OpenWindow, TextsAndStates) {
  struct Case {
    const char *name;
    QString text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"LabelSoundFileDuration", "Sound file duration:", true},
      {"LabelLongSoundDuration", "Long sound:", true},
      {"LabelShortSoundDuration", "Short sound:", true},
      {"LabelNumberOfTrials", "Number of trials:", true},
      {"LabelRightScore", "Right score:", true},
      {"LabelWrongScore", "Wrong score:", true},
      {"EditSoundFileDuration", "----", true},
      {"EditLongSoundDuration", "15", true},
      {"EditShortSoundDuration", "3", true},
      {"EditNumberOfTrials", "3", true},
      {"EditRightScore", "0", true},
      {"EditWrongScore", "0", true},
      {"ButtonStart", "Start", false},
      {"ButtonStop", "Stop", false},
      {"ButtonFound", "FOUND!", false},
  };
  for (const Case &c : cases) {
    QWidget *w = Widget(c.name);
    ASSERT_NE(nullptr, w) << c.name;
    // Stays empty unless one of the three casts below succeeds, so a control of another type fails
    // the comparison, as every expected text is non-empty.
    QString text;
    if (auto *label = qobject_cast<QLabel *>(w)) text = label->text();
    if (auto *edit = qobject_cast<QLineEdit *>(w)) text = edit->text();
    if (auto *button = qobject_cast<QPushButton *>(w)) text = button->text();
    EXPECT_EQ(c.text, text) << c.name;
    EXPECT_EQ(c.enabled, w->isEnabled()) << c.name;
  }
  EXPECT_EQ(QString("Open a sound file!"), form.ui.StatusBar1->currentMessage());
  EXPECT_FALSE(form.ui.ImageBrelund->isVisible());
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_EQ(1000, form.Timer1->interval());
  EXPECT_FALSE(form.MediaPlayer1->IsOpen());
}

TEST_F(OpenWindow, EditBoxesReadOnlyAndTabStops) {
  struct Case {
    QLineEdit *box;
    bool read_only;
    Qt::FocusPolicy focus;
  };
  const std::vector<Case> cases = {
      {form.ui.EditSoundFileDuration, true, Qt::ClickFocus},
      {form.ui.EditLongSoundDuration, false, Qt::StrongFocus},
      {form.ui.EditShortSoundDuration, false, Qt::StrongFocus},
      {form.ui.EditNumberOfTrials, false, Qt::StrongFocus},
      {form.ui.EditRightScore, true, Qt::ClickFocus},
      {form.ui.EditWrongScore, true, Qt::ClickFocus},
  };
  const QString long_text(40000, u'7');  // past the 32767 Qt would keep by default
  for (const Case &c : cases) {
    EXPECT_EQ(c.read_only, c.box->isReadOnly()) << c.box->objectName().toStdString();
    EXPECT_EQ(c.focus, c.box->focusPolicy()) << c.box->objectName().toStdString();
    // Read-only stops the user's typing but not setText, so the length limit can be tested on all
    // six boxes. setText cuts at the limit, which is why comparing sizes is enough.
    c.box->setText(long_text);
    EXPECT_EQ(long_text.size(), c.box->text().size()) << c.box->objectName().toStdString();
  }
}

TEST_F(OpenWindow, HelpTextIsTheElevenLinesAndEditable) {
  const QString expected =
      "The program was created at Brelund Laboratory to help people that study foreign \n"
      "languages. This exercise improves your understanding of spoken language.\n"
      "You must find a short sound in a long sound.\n"
      "\n"
      "1. Open a foreign language sound file.\n"
      "2. Press the START button.\n"
      "3. Remember the sound that you hear when a picture appears.\n"
      "4. Find the sound when the picture disappears and press the FOUND! button.\n"
      "\n"
      "You can change the default settings of long and short sound duration before you \n"
      "press the START button.";
  QTextEdit *help = form.ui.RichEditHelp;
  EXPECT_EQ(expected, help->toPlainText());
  // Each newline starts a new block, and an empty line is a block too. A block has at least one
  // row, so 11 rows for 11 blocks, as counted below, means that no line wraps.
  EXPECT_EQ(11, help->document()->blockCount());
  // One row a line: in the form's font, and in DejaVu Sans, Debian's default, once the box
  // has widened into the right margin.
  int rows = 0;
  for (QTextBlock b = help->document()->begin(); b.isValid(); b = b.next())
    rows += b.layout()->lineCount();
  EXPECT_EQ(11, rows) << "help box " << help->width() << " wide";
  EXPECT_FALSE(help->isReadOnly());
  EXPECT_FALSE(help->acceptRichText());
  EXPECT_EQ(QTextEdit::WidgetWidth, help->lineWrapMode());
  EXPECT_EQ(Qt::ScrollBarAlwaysOff, help->verticalScrollBarPolicy());
  EXPECT_EQ(Qt::ScrollBarAlwaysOff, help->horizontalScrollBarPolicy());
  EXPECT_EQ(QFrame::NoFrame, help->frameShape());
  EXPECT_EQ(Qt::ClickFocus, help->focusPolicy());
  // Base is the colour a text edit paints behind its text; giving it the panel's Window colour
  // makes the box blend into the panel.
  EXPECT_EQ(form.ui.Panel1->palette().color(QPalette::Window),
            help->palette().color(QPalette::Base));
}

TEST_F(OpenWindow, ControlsWhereTheFormPutsThem) {
  struct Case {
    QWidget *w;
    QRect rect;  // in the parent, as designed
  };
  const std::vector<Case> cases = {
      {form.ui.EditSoundFileDuration, {128, 40, 80, 21}},
      {form.ui.EditLongSoundDuration, {128, 72, 80, 21}},
      {form.ui.EditShortSoundDuration, {128, 104, 80, 21}},
      {form.ui.EditNumberOfTrials, {128, 136, 80, 21}},
      {form.ui.EditRightScore, {344, 72, 80, 21}},
      {form.ui.EditWrongScore, {344, 128, 80, 21}},
      {form.ui.ButtonStart, {16, 184, 80, 25}},
      {form.ui.ButtonStop, {128, 184, 80, 25}},
      {form.ui.ButtonFound, {344, 184, 80, 25}},
      {form.ui.ImageBrelund, {240, 73, 80, 128}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rect, c.w->geometry()) << c.w->objectName().toStdString();

  // The bars and the panel between them, in the window.
  const auto in_window = [&](QWidget *w) {
    // Adds up the offsets of all parents, so that controls with different parents can be compared
    // in window coordinates.
    return QRect(w->mapTo(&form, QPoint(0, 0)), w->size());
  };
  const int help_height = form.ui.RichEditHelp->height();
  const int help_width = form.ui.RichEditHelp->width();
  // The bars take 26 + 19 = 45 pixels and the panel the rest: 401 at the designed height of 446.
  EXPECT_EQ(QRect(0, 0, 492, 26), in_window(form.ui.ActionToolBar1));
  EXPECT_EQ(QRect(0, form.height() - 19, 492, 19), in_window(form.ui.StatusBar1));
  EXPECT_EQ(QRect(0, 26, 492, form.height() - 45), in_window(form.ui.Panel1));
  // A wider font widens the help box up to the right margin before it wraps into more rows;
  // the box grows taller only as far as its text needs, for more rows or taller ones.
  EXPECT_EQ(QRect(16, 248, help_width, help_height), in_window(form.ui.RichEditHelp));
  // 409 is the least width; the most is 492 less a margin of 16 on each side, 460.
  EXPECT_GE(help_width, 409);
  EXPECT_LE(help_width, 492 - 2 * 16);
  const QTextDocument *help_text = form.ui.RichEditHelp->document();
  // The text height is fractional, so it is rounded up: 169.2 would need a box of 170, while
  // anything up to 169 leaves the designed height.
  EXPECT_EQ(std::max(169, qCeil(help_text->size().height())), help_height);
  int rows = 0;
  for (QTextBlock b = help_text->begin(); b.isValid(); b = b.next()) rows += b.layout()->lineCount();
  // More rows than blocks means some line wrapped, which is allowed only when the box already has
  // the full 460.
  if (rows > help_text->blockCount()) {
    EXPECT_EQ(492 - 2 * 16, help_width) << "wrapped into " << rows << " rows before it took the margin";
  }

  // Labels end just left of their boxes and share their rows.
  for (QLabel *label : {form.ui.LabelSoundFileDuration, form.ui.LabelLongSoundDuration,
                        form.ui.LabelShortSoundDuration, form.ui.LabelNumberOfTrials})
    EXPECT_LT(label->geometry().right(), 128) << label->objectName().toStdString();
}

TEST_F(OpenWindow, FirstFocusAndTabCycleAmongTheSettings) {
  EXPECT_EQ(form.ui.EditLongSoundDuration, QApplication::focusWidget());
  EXPECT_EQ(QString("15"), form.ui.EditLongSoundDuration->selectedText());

  std::vector<QString> visited;
  // Three boxes take part in the cycle, so the fourth Tab shows that it wraps round. The disabled
  // buttons and the click-only boxes are passed over.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget()->objectName());
  }
  const std::vector<QString> cycle = {"EditShortSoundDuration", "EditNumberOfTrials",
                                      "EditLongSoundDuration", "EditShortSoundDuration"};
  EXPECT_EQ(cycle, visited);
  // Entering a box by keyboard selects its text, so typing replaces the old setting.
  EXPECT_EQ(QString("3"), form.ui.EditShortSoundDuration->selectedText());

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(form.ui.EditLongSoundDuration, QApplication::focusWidget());
}

TEST_F(OpenWindow, TabOrderOnceEveryButtonIsEnabled) {
  for (QWidget *w : {form.ui.ButtonStart, form.ui.ButtonStop, form.ui.ButtonFound})
    w->setEnabled(true);
  std::vector<QString> visited;
  // Six stops starting from the long sound box, which has the focus when the window opens; the
  // sixth Tab must come back to it.
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget()->objectName());
  }
  const std::vector<QString> cycle = {
      "EditShortSoundDuration", "EditNumberOfTrials", "ButtonStart", "ButtonStop", "ButtonFound",
      "EditLongSoundDuration"};
  EXPECT_EQ(cycle, visited);
}

// Tab leaves the help text as it leaves any other control, and types nothing into it.
TEST_F(OpenWindow, TabLeavesTheHelpText) {
  struct Case {
    bool buttons_enabled;
    Qt::Key key;
    const char *next;
  };
  // The help box is not a tab stop itself, but leaving it must still land on the cycle: forward on
  // the first setting, backward on the last enabled control, which is FOUND! or, with the buttons
  // disabled, the number of trials.
  const std::vector<Case> cases = {
      {false, Qt::Key_Tab, "EditLongSoundDuration"},
      {false, Qt::Key_Backtab, "EditNumberOfTrials"},
      {true, Qt::Key_Tab, "EditLongSoundDuration"},
      {true, Qt::Key_Backtab, "ButtonFound"},
  };
  const QString help = form.ui.RichEditHelp->toPlainText();
  for (const Case &c : cases) {
    for (QWidget *w : {form.ui.ButtonStart, form.ui.ButtonStop, form.ui.ButtonFound})
      w->setEnabled(c.buttons_enabled);
    // A scroll area gets its mouse events through the viewport, so the click goes there. It is
    // repeated for each case because the key just sent moved the focus away.
    QTest::mouseClick(form.ui.RichEditHelp->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(form.ui.RichEditHelp, QApplication::focusWidget());
    QTest::keyClick(form.ui.RichEditHelp, c.key);
    EXPECT_EQ(QString(c.next), QApplication::focusWidget()->objectName())
        << c.buttons_enabled << " " << c.key;
    // Only setting boxes have a selection to check; when the focus is on a button the cast gives
    // null and the check is passed over.
    if (auto *box = qobject_cast<QLineEdit *>(QApplication::focusWidget())) {
      EXPECT_EQ(box->text(), box->selectedText()) << c.next;
    }
  }
  EXPECT_EQ(help, form.ui.RichEditHelp->toPlainText());
}

TEST_F(OpenWindow, AccessibleNamesAreTheLabels) {
  // The names leave out the colon of the visible labels, and the picture, the help text and the
  // tool bar, which have no label, get names of their own.
  const std::vector<std::pair<QWidget *, QString>> cases = {
      {form.ui.EditSoundFileDuration, "Sound file duration"},
      {form.ui.EditLongSoundDuration, "Long sound"},
      {form.ui.EditShortSoundDuration, "Short sound"},
      {form.ui.EditNumberOfTrials, "Number of trials"},
      {form.ui.EditRightScore, "Right score"},
      {form.ui.EditWrongScore, "Wrong score"},
      {form.ui.ButtonStart, "Start"},
      {form.ui.ButtonStop, "Stop"},
      {form.ui.ButtonFound, "FOUND!"},
      {form.ui.ImageBrelund, "Picture"},
      {form.ui.RichEditHelp, "Help"},
      {form.ui.ActionToolBar1, "Tool bar"},
  };
  for (const auto &[w, name] : cases) EXPECT_EQ(name, w->accessibleName());
}

TEST_F(OpenWindow, ToolBarCaptionsShortcutsAndNoHints) {
  const std::vector<std::pair<QAction *, QString>> actions = {{form.ui.FileOpen1, "&Open..."},
                                                              {form.ui.FileExit1, "E&xit"}};
  for (const auto &[action, caption] : actions) {
    // The tool bar makes the button for an action itself, so it has to be asked for it; the cast
    // gives null if the action is not on the bar.
    auto *button = qobject_cast<QToolButton *>(form.ui.ActionToolBar1->widgetForAction(action));
    ASSERT_NE(nullptr, button);
    EXPECT_EQ(caption, button->text());
    EXPECT_EQ(Qt::ToolButtonTextBesideIcon, button->toolButtonStyle());
    EXPECT_EQ(24, button->height());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(action->isEnabled());

    // Pointing at it shows no tool tip and leaves the status text alone.
    QHelpEvent tip(QEvent::ToolTip, QPoint(4, 4), button->mapToGlobal(QPoint(4, 4)));
    // sendEvent delivers at once and does not take ownership, so the event can live on the stack
    // and its effect is there for the checks below.
    QApplication::sendEvent(button, &tip);
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), button->mapToGlobal(QPointF(4, 4)));
    QApplication::sendEvent(button, &enter);
    EXPECT_FALSE(QToolTip::isVisible());
    EXPECT_EQ(QString("Open a sound file!"), form.ui.StatusBar1->currentMessage());
  }
  EXPECT_EQ(QKeySequence(Qt::CTRL | Qt::Key_O), form.ui.FileOpen1->shortcut());
  EXPECT_EQ(QKeySequence(), form.ui.FileExit1->shortcut());
  // QAction has no property of this name, so it is a dynamic one that Qt never displays. If it
  // were missing, the invalid value would not equal the text.
  EXPECT_EQ(QString("Open|Opens an existing file"), form.ui.FileOpen1->property("hint"));
  EXPECT_EQ(QString("Exit|Quits the application"), form.ui.FileExit1->property("hint"));
  EXPECT_FALSE(form.ui.ActionToolBar1->isMovable());
  EXPECT_EQ(Qt::PreventContextMenu, form.contextMenuPolicy());  // nothing hides the bar
}

// Ctrl+O opens the dialog from a setting box; Alt with an access letter does nothing.
TEST_F(OpenWindow, KeysThatReachTheActions) {
  QSignalSpy open(form.ui.FileOpen1, &QAction::triggered);
  QSignalSpy exit(form.ui.FileExit1, &QAction::triggered);
  QTest::keyClick(form.ui.ActionToolBar1, Qt::Key_O, Qt::AltModifier);
  QTest::keyClick(form.ui.ActionToolBar1, Qt::Key_X, Qt::AltModifier);
  EXPECT_EQ(0, open.count());
  EXPECT_EQ(0, exit.count());
  EXPECT_TRUE(form.isVisible());

  bool dialog_shown = false;
  // Must be queued before the key press: the open dialog runs its own event loop, and the timer
  // fires inside it, notes that the dialog is visible and dismisses it. Without this the key press
  // would not return.
  QTimer::singleShot(0, form.FileOpen1Dialog, [&] {
    dialog_shown = form.FileOpen1Dialog->isVisible();
    form.FileOpen1Dialog->reject();
  });
  form.ui.EditNumberOfTrials->setFocus();
  QTest::keyClick(form.ui.EditNumberOfTrials, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(1, open.count());
  EXPECT_TRUE(dialog_shown);
  EXPECT_EQ(QString("3"), form.ui.EditNumberOfTrials->text());  // the key went nowhere else
}

// Alt with a printable key types nothing into a setting box, Shift or the keypad beside it or
// not; the same key without Alt types.
TEST_F(OpenWindow, AltKeysTypeNothingInTheSettingBoxes) {
  struct Key {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // Null means that the box must keep its setting.
    const char *typed;  // into a box whose text is selected
  };
  const Key keys[] = {
      {"Alt+O", Qt::Key_O, Qt::AltModifier, nullptr},
      {"Alt+Shift+O", Qt::Key_O, Qt::AltModifier | Qt::ShiftModifier, nullptr},
      {"Alt+keypad 5", Qt::Key_5, Qt::AltModifier | Qt::KeypadModifier, nullptr},
      {"Alt+Shift+keypad 5", Qt::Key_5, Qt::AltModifier | Qt::ShiftModifier | Qt::KeypadModifier,
       nullptr},
      {"keypad 5", Qt::Key_5, Qt::KeypadModifier, "5"},
  };
  for (QLineEdit *box : {form.ui.EditLongSoundDuration, form.ui.EditShortSoundDuration,
                         form.ui.EditNumberOfTrials}) {
    const QString setting = box->text();
    for (const Key &k : keys) {
      SCOPED_TRACE(k.name);
      box->setFocus();
      // With everything selected a typed key replaces the whole text, so keypad 5 turns "15" into
      // "5" and not "155".
      box->selectAll();
      QTest::keyClick(box, k.key, k.modifiers);
      EXPECT_EQ(box->text(), k.typed ? QString(k.typed) : setting)
          << "the setting the next Start would read, in " << box->objectName().toStdString();
      // Puts the setting back so that the next key starts from the same text.
      box->setText(setting);
    }
  }
}

TEST_F(OpenWindow, ScrollBarsOnlyBelowTheHelpBoxExtent) {
  auto *scroll = form.ui.FormScrollBox;
  const int min_width = 16 + form.ui.RichEditHelp->width();
  // From the top of the window to the end of the help box, plus the status bar: 248 + 169 + 19 =
  // 436 at the designed height, 10 less than the window opens with.
  const int min_height = form.ui.RichEditHelp->mapTo(&form, QPoint(0, 0)).y() +
                         form.ui.RichEditHelp->height() + form.ui.StatusBar1->height();
  EXPECT_EQ(436 + form.ui.RichEditHelp->height() - 169, min_height);
  struct Case {
    int width, height;
    bool horizontal, vertical;
  };
  // One pixel short in one direction must bring out only that direction's bar. The 30 spare pixels
  // in the other direction matter, since a bar takes room itself and would otherwise call up the
  // second one.
  const std::vector<Case> cases = {
      {min_width, min_height, false, false},
      {min_width - 1, min_height + 30, true, false},  // room left for the bar itself
      {min_width + 30, min_height - 1, false, true},
      {800, 700, false, false},
  };
  for (const Case &c : cases) {
    form.resize(c.width, c.height);
    // Lets the pending layout and scroll bar changes happen before they are checked.
    QApplication::processEvents();
    EXPECT_EQ(c.horizontal, scroll->horizontalScrollBar()->isVisible())
        << c.width << "x" << c.height;
    EXPECT_EQ(c.vertical, scroll->verticalScrollBar()->isVisible()) << c.width << "x" << c.height;
  }
  // Enlarging moves nothing; the panel fills the space.
  EXPECT_EQ(QRect(344, 184, 80, 25), form.ui.ButtonFound->geometry());
  EXPECT_EQ(QSize(800, 700 - 45), form.ui.Panel1->size());
}

TEST(PictureFit, ShrinksIntoTheBoxKeepingItsShape) {
  struct Case {
    QSize picture, drawn;
  };
  const QSize box(80, 128);
  // Worked example: 427 x 655 fitted to the height of 128 would be 83 wide, so the width decides,
  // and 655 * 80 / 427 = 122.7 becomes 122. Fractions are dropped, not rounded.
  const std::vector<Case> cases = {
      {{427, 655}, {80, 122}},                        // too wide once fitted to the height
      {{80, 128}, {80, 128}},  {{40, 50}, {40, 50}},  // fits: unscaled
      {{160, 128}, {80, 64}},                         // wider than high
      {{100, 400}, {32, 128}},                        // tall
      {{800, 100}, {80, 10}},  {{300, 300}, {80, 80}}, {{81, 128}, {80, 126}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.drawn, FitPicture(c.picture, box)) << c.picture.width();
}

// The frame keeps its designed place where it fits the available area, else moves just enough
// to lie within it, and never past its top-left corner.
TEST(WindowPlace, DesignedPlaceOrJustInsideTheScreen) {
  struct Case {
    const char *what;
    QRect frame, available;
    QPoint placed;
  };
  const QRect screen(0, 0, 1024, 768);
  // Off the right: 1024 - 900 = 124. Taller than the screen: 768 - 900 = -132, which is raised to
  // the top edge, 0. On the left screen the right edge lies at -1280 + 1280 = 0, so a frame 500
  // wide goes to -500.
  const std::vector<Case> cases = {
      {"fits", {192, 114, 500, 480}, screen, {192, 114}},
      {"fits exactly at the edges", {524, 288, 500, 480}, screen, {524, 288}},
      {"off the right", {192, 114, 900, 480}, screen, {124, 114}},
      {"off the bottom", {192, 114, 500, 700}, screen, {192, 68}},
      {"off both", {192, 114, 1000, 700}, screen, {24, 68}},
      {"taller than the screen", {192, 114, 500, 900}, screen, {192, 0}},
      {"larger both ways", {192, 114, 1100, 900}, screen, {0, 0}},
      {"above a top panel", {192, 10, 500, 480}, {0, 32, 1024, 736}, {192, 32}},
      {"second screen on the left", {192, 114, 500, 480}, {-1280, 0, 1280, 1024}, {-500, 114}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.placed, PlaceWithin(c.frame, c.available)) << c.what;
}

TEST_F(OpenWindow, PictureDrawnAtTheTopLeftOfItsBox) {
  const QPixmap picture = form.ui.ImageBrelund->pixmap();
  if (picture.isNull()) GTEST_SKIP() << "no picture resource linked";
  // Measured in device-independent pixels, since at a scale factor of 2 the pixmap may hold twice
  // as many real ones each way. It is 6 lower than its box of 128, so the alignment decides where
  // it is drawn.
  EXPECT_EQ(QSize(80, 122), picture.deviceIndependentSize().toSize());
  EXPECT_EQ(Qt::AlignLeft | Qt::AlignTop, form.ui.ImageBrelund->alignment());
  EXPECT_FALSE(form.ui.ImageBrelund->hasScaledContents());
}

// Names of controls whose text or content does not fit where the form puts them.
QStringList CutOff(TForm1 &form) {
  QStringList cut;
  for (QWidget *w : form.findChildren<QWidget *>()) {
    // Asks whether the control would show with the form, so hidden ones such as the picture before
    // a run are left out even if the form itself is not on screen.
    if (!w->isVisibleTo(&form)) continue;
    const QString name = w->objectName();
    if (qobject_cast<QLabel *>(w) || qobject_cast<QPushButton *>(w) ||
        qobject_cast<QToolButton *>(w)) {
      // The width hint covers text and margins, but for the height only the font counts, as a
      // control may be lower than its hint and still show its text whole.
      if (w->sizeHint().width() > w->width() || w->fontMetrics().height() > w->height())
        cut << name;
    } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
      // Allows 4 pixels for the frame, so a box 21 high has room for a font of 17. Width is not
      // checked because a line edit scrolls its text.
      if (edit->fontMetrics().height() > edit->height() - 4) cut << name;
    }
  }
  QTextEdit *help = form.ui.RichEditHelp;
  // The help box has its scroll bars turned off, so text running past the viewport would give no
  // sign of it.
  if (help->document()->size().height() > help->viewport()->height()) cut << help->objectName();
  // Uses the minimum size rather than the current one, as that is what remains when the window is
  // made small.
  const QRect client(QPoint(0, 0), form.ui.FormClient->minimumSize());
  if (!client.contains(form.ui.RichEditHelp->geometry())) cut << "FormClient";
  return cut;
}

TEST_F(OpenWindow, NothingCutOff) {
  EXPECT_EQ(QStringList(), CutOff(form));
  // Set in the scaled runs started below. Checking the ratio proves that the factor took effect;
  // otherwise an unscaled child would pass as a scaled one. 1.5 and 2 are exact in binary, so
  // equality is fine.
  if (const char *factor = std::getenv("QT_SCALE_FACTOR")) {
    EXPECT_EQ(std::atof(factor), form.devicePixelRatio());
  }
}

// The same window under Qt's own scaling, in a fresh process since the factor is read once.
TEST(ScaledWindow, NothingCutOffAt150And200Percent) {
  // Also ensures that the variable is not yet in the environment copied below, so adding it makes
  // no duplicate.
  if (std::getenv("QT_SCALE_FACTOR")) GTEST_SKIP() << "already the scaled run";
  for (const char *factor : {"1.5", "2"}) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string("QT_SCALE_FACTOR=") + factor);
    std::vector<char *> envp;
    // These pointers lead into the strings of env, so env must not change from here until the
    // spawn.
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On Linux this link names the running executable. The filter must match the fixture and test
    // name above, and it keeps the child from starting children of its own.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=OpenWindow.NothingCutOff";
    char *argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // Returns an error number directly, 0 for success, and does not set errno. Both arrays need
    // the closing null pointer.
    ASSERT_EQ(0, posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A test run exits with 0 only if nothing failed. A child killed by a signal has no exit code,
    // so it counts as -1 and a crash cannot pass.
    EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "scale " << factor;
  }
}

// After Start the keyboard is on FOUND!, so Space answers; after Stop it is back on Start.
TEST(Keyboard, FocusFollowsTheRun) {
  RecordedWindow w(60);
  w.form.show();
  w.form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w.form));
  w.form.ui.ButtonStart->setFocus();
  QTest::keyClick(w.form.ui.ButtonStart, Qt::Key_Space);
  EXPECT_EQ(w.form.ui.ButtonFound, QApplication::focusWidget());

  w.Tick();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  // Whether the answer is right depends on the excerpts drawn, so only the sum is fixed: 1 shows
  // that Space reached the button and was counted once.
  EXPECT_EQ(1, w.probe.RightScore() + w.probe.WrongScore());
  EXPECT_EQ(w.form.ui.ButtonFound, QApplication::focusWidget());

  w.form.ui.ButtonStop->click();
  EXPECT_EQ(w.form.ui.ButtonStart, QApplication::focusWidget());
}

// A player that tells when the window closes it.
class ClosingPlayer : public RecordingPlayer {
 public:
  explicit ClosingPlayer(bool &closed) : closed_(closed) {}
  // A call made from a base class destructor would not reach this override, so the flag shows that
  // Close was called while the player was still whole.
  void Close() override {
    closed_ = true;
    RecordingPlayer::Close();
  }

 private:
  bool &closed_;
};

// Exit and the close box end the program the same way: the window goes, nothing is asked of
// the player but to close its device, and only when the window is destroyed.
TEST(Exit, ExitActionAndCloseBoxAlike) {
  for (const bool by_action : {true, false}) {
    bool closed = false;
    auto player = std::make_unique<ClosingPlayer>(closed);
    // Taken before the move, as player is null afterwards. The reference is good only until
    // form.reset(), after which just the flag may be read.
    ClosingPlayer &p = *player;
    p.SetOpen(true);
    auto form = std::make_unique<TForm1>(std::move(player));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // Leaves the timer running, so both ways out are tried while ticks could still come.
    form->Timer1->start();
    if (by_action)
      form->ui.FileExit1->trigger();
    else
      EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->isVisible()) << by_action;
    // Take hands over the requests recorded so far; an empty list means that hiding the window
    // sent not even a stop.
    EXPECT_TRUE(p.Take().empty()) << by_action;
    EXPECT_FALSE(closed) << by_action;
    form.reset();
    EXPECT_TRUE(closed) << by_action;
  }
}

// Nothing of a run is kept for the next one, not even the open dialog's folder and history.
TEST(Exit, NothingSaved) {
  // Stands in for the user's settings folder, so the check starts from an empty place and the real
  // settings stay untouched. setPath holds for the whole process, later tests included.
  QTemporaryDir settings;
  ASSERT_TRUE(settings.isValid());
  for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(format, QSettings::UserScope, settings.path());
  {
    // The inner scope destroys the form and its dialog before the folder is read, because Qt's
    // file dialog saves its state when destroyed.
    TForm1 form;
    form.show();
    QTimer::singleShot(0, form.FileOpen1Dialog, [&] { form.FileOpen1Dialog->reject(); });
    form.ui.FileOpen1->trigger();
  }
  EXPECT_EQ(QStringList(),
            QDir(settings.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot));
  // What a next run would find where Qt looks.
  EXPECT_EQ(QVariant(),
            QSettings(QSettings::UserScope, "QtProject").value("FileDialog/lastVisited"));
}

}  // namespace
