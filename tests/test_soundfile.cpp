#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "tests/support/Controls.h"
#include "tests/support/ErrorBoxes.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Probe.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/RecordingPlayer.h"

namespace {

QLineEdit *FileNameBox(const TForm1 &form) {
  return form.FileOpen1Dialog->findChild<QLineEdit *>("fileNameEdit");
}

// Chooses path as the learner would: the action, the name typed into the dialog, Enter.
void Choose(TForm1 &form, const QString &path) {
  QTimer::singleShot(0, form.FileOpen1Dialog, [&form, path] {
    QLineEdit *name = FileNameBox(form);
    name->setText(path);
    QTest::keyClick(name, Qt::Key_Return);
  });
  form.ui.FileOpen1->trigger();
}

std::string Utf8(const QString &s) {
  return s.toStdString();
}
std::string Duration(const TForm1 &form) {
  return Utf8(form.ui.EditSoundFileDuration->text());
}
std::string Status(const TForm1 &form) {
  return Utf8(form.ui.StatusBar1->currentMessage());
}

// The window on a RecordingPlayer, nothing open yet.
struct Window {
  Window() : Window(std::make_unique<RecordingPlayer>()) {}
  RecordingPlayer &player;
  TForm1 form;
  TForm1Probe probe{form};

  void Choose(const QString &path) { ::Choose(form, path); }
  std::string Duration() const { return ::Duration(form); }
  std::string Status() const { return ::Status(form); }
  std::string Scores() const {
    return Utf8(form.ui.EditRightScore->text() + "/" + form.ui.EditWrongScore->text());
  }

 private:
  explicit Window(std::unique_ptr<RecordingPlayer> owned)
      : player(*owned), form(std::move(owned)) {}
};

// What the learner meets in the dialog the open action shows: its title, the two file type
// entries with the mp3 one chosen, and Open and Cancel (not Save).
TEST(SoundFile, DialogShowsItsTitleFileTypesAndOpenButton) {
  Window w;
  QFileDialog *dialog = w.form.FileOpen1Dialog;
  QString title, chosen_type;
  QStringList types;
  std::vector<bool> buttons;  // Open, Cancel, Save
  QTimer::singleShot(0, dialog, [&] {
    title = dialog->windowTitle();
    if (const auto *combo = dialog->findChild<QComboBox *>("fileTypeCombo")) {
      for (int i = 0; i < combo->count(); ++i) types << combo->itemText(i);
      chosen_type = combo->currentText();
    }
    if (const auto *box = dialog->findChild<QDialogButtonBox *>("buttonBox")) {
      for (auto which : {QDialogButtonBox::Open, QDialogButtonBox::Cancel, QDialogButtonBox::Save})
        buttons.push_back(box->button(which) && box->button(which)->isVisible());
    }
    dialog->reject();
  });
  w.form.ui.FileOpen1->trigger();
  EXPECT_EQ(title, QString("Open a sound file"));
  EXPECT_EQ(types, (QStringList{"mp3 sound files (*.mp3)", "all files (*.*)"}));
  EXPECT_EQ(chosen_type, QString("mp3 sound files (*.mp3)"));
  EXPECT_EQ(buttons, (std::vector<bool>{true, true, false}));
}

TEST(SoundFile, CtrlOOpensTheDialog) {
  Window w;
  w.form.show();
  w.form.activateWindow();
  ASSERT_EQ(QTest::qWaitForWindowActive(&w.form), true);
  bool shown = false;
  QTimer::singleShot(0, w.form.FileOpen1Dialog, [&] {
    shown = w.form.FileOpen1Dialog->isVisible();
    w.form.FileOpen1Dialog->reject();
  });
  QTest::keyClick(&w.form, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(shown, true);
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{});  // cancelled: nothing opened
}

// The names the dialog lists in dir, a folder it has not shown before, under its current
// filter entry. The model reads the folder in the background and adds the rows its filter
// lets through before it reports the folder loaded.
QStringList Listed(QFileDialog *dialog, const QString &dir) {
  auto *model = dialog->findChild<QFileSystemModel *>();
  QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
  dialog->setDirectory(dir);
  const QModelIndex parent = model->index(dir);
  EXPECT_TRUE(QTest::qWaitFor([&] { return loaded.contains(QVariantList{dir}); }, 5000))
      << "not loaded";
  QStringList names;
  for (int row = 0; row < model->rowCount(parent); ++row)
    names << model->index(row, 0, parent).data().toString();
  names.sort();
  return names;
}

TEST(SoundFile, FilterEntriesMatchWhatTheySay) {
  Window w;
  const auto folder = [](const char *name) {
    const std::string dir = fixtures::TempDir() + "/" + name;
    std::filesystem::create_directories(dir);
    for (const char *file : {"a.mp3", "B.MP3", "c.wav", "notes"}) std::ofstream(dir + "/" + file);
    return QString::fromStdString(dir);
  };
  QFileDialog *dialog = w.form.FileOpen1Dialog;
  EXPECT_EQ(Listed(dialog, folder("mp3")), (QStringList{"B.MP3", "a.mp3"}));
  // "all files (*.*)" means every file, names without a dot too.
  dialog->selectNameFilter("all files (*.*)");
  EXPECT_EQ(Listed(dialog, folder("all")), (QStringList{"B.MP3", "a.mp3", "c.wav", "notes"}));
  EXPECT_EQ(dialog->selectedNameFilter(), "all files (*.*)");
}

// A file without a dot, picked from the list under "all files (*.*)", opens as it is named;
// the same name typed gets ".mp3", as any name typed without an extension.
TEST(SoundFile, DotlessFilePickedOpensAsNamedTypedGetsMp3) {
  Window w;
  const std::string dir = fixtures::TempDir() + "/dotless";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/notes");
  QFileDialog *dialog = w.form.FileOpen1Dialog;
  dialog->setDirectory(QString::fromStdString(dir));
  auto *types = dialog->findChild<QComboBox *>("fileTypeCombo");
  auto *list = dialog->findChild<QListView *>("listView");
  ASSERT_NE(nullptr, types);
  ASSERT_NE(nullptr, list);
  bool listed = false;
  QTimer::singleShot(0, dialog, [&] {
    QTest::keyClick(types, Qt::Key_Down);  // the learner picks the second entry
    const QModelIndex row =
        QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) > 0; }, 2000)
            ? list->model()->index(0, 0, list->rootIndex())
            : QModelIndex();
    listed = row.data().toString() == "notes";
    if (!listed) return dialog->reject();
    // A click on its row once the list has laid it out, then Return.
    if (!QTest::qWaitFor([&] { return list->visualRect(row).isValid(); }, 2000)) return;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
    QTest::keyClick(list, Qt::Key_Return);
    if (dialog->isVisible()) dialog->reject();
  });
  w.form.ui.FileOpen1->trigger();
  EXPECT_EQ(listed, true);
  EXPECT_EQ(w.player.Take(), (std::vector<std::string>{"open " + dir + "/notes", "length"}));

  // Typed over the picked name, into the name box with the keyboard on it.
  QTimer::singleShot(0, dialog, [&] {
    QLineEdit *name = FileNameBox(w.form);
    if (!QTest::qWaitFor([&] { return name->hasFocus(); }, 2000)) return dialog->reject();
    name->selectAll();
    QTest::keyClicks(name, QString::fromStdString(dir + "/notes"));
    QTest::keyClick(name, Qt::Key_Return);
    if (dialog->isVisible()) dialog->reject();
  });
  w.form.ui.FileOpen1->trigger();
  EXPECT_EQ(w.player.Take(), (std::vector<std::string>{"open " + dir + "/notes.mp3", "length"}));
}

TEST(SoundFile, DialogTakesNewNamesAddsMp3AndRemembersItsPlace) {
  Window w;
  const QString dir = QString::fromStdString(fixtures::TempDir());
  w.Choose(dir + "/lesson");  // does not exist, typed without an extension
  EXPECT_EQ(Utf8(w.probe.SoundFileName()), Utf8(dir + "/lesson.mp3"));
  EXPECT_EQ(w.player.Take(),
            (std::vector<std::string>{"open " + Utf8(dir) + "/lesson.mp3", "length"}));

  // A cancelled dialog goes back to the last accepted path and entry.
  QFileDialog *dialog = w.form.FileOpen1Dialog;
  QTimer::singleShot(0, dialog, [dialog] {
    dialog->setDirectory("/");
    dialog->selectNameFilter("all files (*.*)");
    dialog->reject();
  });
  w.form.ui.FileOpen1->trigger();
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{});
  EXPECT_EQ(dialog->directory().absolutePath(), dir);
  EXPECT_EQ(dialog->selectedNameFilter(), "mp3 sound files (*.mp3)");
  EXPECT_EQ(FileNameBox(w.form)->text(), "lesson.mp3");
}

struct OpenCase {
  const char *name;
  int32_t length_ms;
  const char *duration;
};

TEST(SoundFile, GoodFileSetsDurationScoresAndStart) {
  const OpenCase cases[] = {
      {"61.5 s", 61500, "61"}, {"59.999 s", 59999, "59"}, {"under a second", 999, "0"}};
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.probe.RightScore() = 4;
    w.probe.WrongScore() = 2;
    w.player.length_ms = c.length_ms;
    w.Choose("/sounds/talk.mp3");
    EXPECT_EQ(w.player.Take(), (std::vector<std::string>{"open /sounds/talk.mp3", "length"}));
    EXPECT_EQ(w.player.FileName(), "/sounds/talk.mp3");
    EXPECT_EQ(w.Status(), "/sounds/talk.mp3");
    EXPECT_EQ(w.Duration(), c.duration);
    EXPECT_EQ(std::to_string(w.probe.SoundFileDuration()), c.duration);
    EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
    EXPECT_EQ(w.Scores(), "0/0");
    EXPECT_EQ(w.probe.RightScore() + w.probe.WrongScore(), 0);

    // The same file again: opened and measured anew, the scores back to 0.
    w.probe.RightScore() = 1;
    w.player.length_ms += 1000;
    w.Choose("/sounds/talk.mp3");
    EXPECT_EQ(w.player.Take(), (std::vector<std::string>{"open /sounds/talk.mp3", "length"}));
    EXPECT_EQ(w.probe.SoundFileDuration(), std::stoi(c.duration) + 1);
    EXPECT_EQ(w.probe.RightScore(), 0);
  }
}

TEST(SoundFile, FailedFirstOpenLeavesNoFile) {
  ErrorBoxes boxes;
  Window w;
  w.player.fail_open = true;
  w.Choose("/sounds/broken.mp3");
  EXPECT_EQ(boxes.texts, QStringList{"The file cannot be opened."});
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{"open /sounds/broken.mp3"});
  EXPECT_EQ(w.Status(), "/sounds/broken.mp3");
  EXPECT_EQ(Utf8(w.probe.SoundFileName()), "/sounds/broken.mp3");
  EXPECT_EQ(w.Duration(), "----");
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), false);
}

// While the file opens the pointer shows the program at work, and no event is handled meanwhile:
// a timer due during the open fires only after the handler. The pointer comes back after a
// failed open too.
TEST(SoundFile, PointerShowsBusyWhileTheFileOpens) {
  ErrorBoxes boxes;
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed open" : "good open");
    Window w;
    w.player.fail_open = fail;
    int shape = -1;
    bool fired = false;
    w.player.on_open = [&] {
      shape = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : -1;
      QTimer::singleShot(0, [&] { fired = true; });
    };
    w.Choose("/sounds/talk.mp3");
    EXPECT_EQ(fired, false);
    EXPECT_EQ(shape, Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    for (int i = 0; i < 10'000 && !fired; ++i) QTest::qWait(1);
    EXPECT_EQ(fired, true);
  }
  EXPECT_EQ(boxes.texts, QStringList{"The file cannot be opened."});
}

// A failed open after a good one ends the run; Start waits for a file that opens.
TEST(SoundFile, FailedOpenAfterSuccessStopsTheRun) {
  ErrorBoxes boxes;
  Window w;
  w.player.length_ms = 600'000;
  w.Choose("/sounds/good.mp3");
  w.form.ui.ButtonStart->click();
  for (int i = 0; i < 25; ++i) w.probe.TrialTick();  // one miss
  w.player.fail_open = true;
  w.Choose("/sounds/broken.mp3");
  EXPECT_EQ(boxes.texts, QStringList{"The file cannot be opened."});
  EXPECT_EQ(w.Status(), "/sounds/broken.mp3");
  EXPECT_EQ(w.player.FileName(), "/sounds/broken.mp3");
  EXPECT_EQ(w.Duration(), "600");
  EXPECT_EQ(w.Scores(), "0/1");
  EXPECT_EQ(ControlsOf(w.form), kNoFile);

  w.player.fail_open = false;
  w.player.length_ms = 30'000;
  w.Choose("/sounds/other.mp3");
  EXPECT_EQ(w.Duration(), "30");
  EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
  EXPECT_EQ(boxes.texts.size(), 1);
}

TEST(SoundFile, SecondFileDuringARunResetsScoresAndTheRunGoesOn) {
  Window w;
  w.player.length_ms = 600'000;
  w.Choose("/sounds/first.mp3");
  w.form.ui.ButtonStart->click();
  for (int i = 0; i < 26; ++i) w.probe.TrialTick();  // one miss, 5 ticks into trial 2
  w.form.ui.ButtonFound->click();
  const int32_t long_start = w.probe.LongSoundStart();
  w.player.Take();

  w.player.length_ms = 20'000;
  w.Choose("/sounds/second.mp3");
  EXPECT_EQ(w.player.Take(), (std::vector<std::string>{"open /sounds/second.mp3", "length"}));
  EXPECT_EQ(w.Scores(), "0/0");
  EXPECT_EQ(w.Duration(), "20");
  EXPECT_EQ(ControlsOf(w.form), (Controls{true, true, true, false, true, false}));
  EXPECT_EQ(w.probe.TickCount(), 5);
  EXPECT_EQ(w.probe.LongSoundDuration(), 15);

  // The trial goes on, and the next one too, at the long excerpt already drawn.
  for (int i = 0; i < 16; ++i) w.probe.TrialTick();
  EXPECT_EQ(w.player.Take(), std::vector<std::string>{"stop"});
  EXPECT_EQ(w.Scores(), "0/0");  // pressed before the open: no miss
  for (int i = 0; i < 5; ++i) w.probe.TrialTick();
  EXPECT_EQ(w.player.Take(), (std::vector<std::string>{
                                 "seek " + std::to_string(w.probe.ShortSoundStart() * 1000), "play",
                                 "stop", "seek " + std::to_string(long_start * 1000), "play"}));

  // Presses are judged against the excerpts drawn on the first file, far beyond the second
  // one's end: the one second where the short excerpt comes round is right.
  EXPECT_EQ(w.probe.LongSoundStart(), long_start);
  for (int i = w.probe.ShortSoundStart() - long_start; i > 0; --i) w.probe.TrialTick();
  w.form.ui.ButtonFound->click();
  EXPECT_EQ(w.Scores(), "1/0");
}

// Through the real decoder and player, with files made here, one after another in one window.
TEST(SoundFile, OpensRealFilesThroughTheMediaLayer) {
  const std::string dir = fixtures::TempDir();
  const std::string wav = fixtures::MakeToneWav("real.wav", 2600, 44100, 2);
  fixtures::Encode(wav, dir + "/real.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
  std::ofstream(dir + "/words.mp3") << "These are words, not sound.\n";

  struct Step {
    const char *file;
    bool opens;
    const char *duration;  // the box afterwards
    bool start;            // Start enabled afterwards
  };
  const Step steps[] = {
      {"missing.mp3", false, "----", false}, {"real.wav", true, "2", true},
      {"real.mp3", true, "2", true},         {"words.mp3", false, "2", false},
      {"missing.mp3", false, "2", false},    {"real.wav", true, "2", true},
  };
  TForm1 form;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.file);
    ErrorBoxes boxes;
    const QString path = QString::fromStdString(dir + "/" + step.file);
    Choose(form, path);
    EXPECT_EQ(boxes.texts.size(), step.opens ? 0 : 1);
    for (const QString &text : boxes.texts) EXPECT_NE(Utf8(text), "No MCI device open.");
    EXPECT_EQ(form.MediaPlayer1->IsOpen(), step.opens);
    EXPECT_EQ(Status(form), Utf8(path));
    EXPECT_EQ(Duration(form), step.duration);
    EXPECT_EQ(form.ui.ButtonStart->isEnabled(), step.start);
  }
}

}  // namespace
