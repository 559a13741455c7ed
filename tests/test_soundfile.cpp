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
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "exercise/Random.h"
#include "media/player/AvPlayer.h"
#include "tests/support/Controls.h"
#include "tests/support/ErrorBoxes.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HeldSource.h"
#include "tests/support/LiveWindow.h"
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

// Counts the paint events a widget gets.
class PaintCount : public QObject {
 public:
  explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
  int painted = 0;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint) ++painted;
    return QObject::eventFilter(watched, event);
  }
};

// While a file opens (held here, as FFmpeg reading a long file's index or slow storage holds
// it) the window answers under the busy pointer: it repaints, and a running exercise ticks on
// against the file open before, as while the dialog is up. The new file is set up only once it
// has opened; a failed open is reported as ever, and leaves no file and Start off.
TEST(SoundFile, WindowAnswersWhileAFileOpens) {
  const std::string first = fixtures::MakeToneWav("first.wav", 30'000);
  const std::string second = fixtures::MakeToneWav("second.wav", 20'000);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed open" : "good open");
    const auto gate = std::make_shared<Gate>();
    HeldOpen held;
    AudioSourceOpener open = [gate, fail, second,
                              real = HeldOpener(held)](const std::string &path) {
      if (path == second) {
        gate->Pass();
        if (fail) throw EMCIDeviceError("The sound file cannot be read");
      }
      return real(path);
    };
    LiveWindow w(std::make_unique<AvPlayer>(open, OpenSdlAudioOutput));
    w.form.show();
    ASSERT_EQ(QTest::qWaitForWindowExposed(&w.form), true);
    w.Open(first);
    w.Start("1", "0", "1");  // a trial of 4 ticks, seeking at the first two
    w.form.Timer1->setInterval(20);

    struct {
      int cursor = -1;
      bool painted = false, ticked = false;
      std::vector<std::string> seeks;  // made meanwhile
      QStringList errors;              // shown meanwhile
      int32_t length = -1;             // the player's meanwhile; -1: none open
    } during;
    QTimer meanwhile;
    meanwhile.setSingleShot(true);
    QObject::connect(&meanwhile, &QTimer::timeout, [&] {
      if (QTest::qWaitFor([&] { return gate->Reached(); }, 10'000)) {
        during.cursor =
            QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : -1;
        PaintCount paints(&w.form);
        w.form.update();
        during.painted = QTest::qWaitFor([&] { return paints.painted > 0; }, 10'000);
        const size_t seeks = held.seeks->size();
        const int32_t tick = w.probe.TickCount();
        during.ticked = QTest::qWaitFor(
            [&] { return held.seeks->size() > seeks && w.probe.TickCount() != tick; }, 10'000);
        during.seeks.assign(held.seeks->begin() + seeks, held.seeks->end());
        if (w.form.MediaPlayer1->IsOpen()) during.length = w.form.MediaPlayer1->Length();
        during.errors = w.TakeErrors();
      }
      gate->Release();
    });
    meanwhile.start(0);
    w.Open(second);

    EXPECT_EQ(during.cursor, Qt::WaitCursor);
    EXPECT_EQ(during.painted, true) << "the window did not repaint while the file opened";
    EXPECT_EQ(during.ticked, true) << "the exercise stood still while the file opened";
    for (const std::string &seek : during.seeks) EXPECT_EQ(seek.substr(0, 10), "first.wav ");
    EXPECT_EQ(during.length, 30'000) << "the file open before was gone while the next opened";
    EXPECT_EQ(during.errors, QStringList{}) << "a tick failed while the file opened";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    if (fail) {
      EXPECT_EQ(w.TakeErrors(), QStringList{"The sound file cannot be read."});
      EXPECT_EQ(w.form.MediaPlayer1->IsOpen(), false);
      EXPECT_EQ(Duration(w.form), "30");
      EXPECT_EQ(ControlsOf(w.form), kNoFile);
      continue;
    }
    EXPECT_EQ(w.TakeErrors(), QStringList{});
    EXPECT_EQ(Duration(w.form), "20");
    EXPECT_EQ(w.form.ui.ButtonStart->isEnabled(), true);
    // The ticks go on, now on the new file.
    const size_t seeks = held.seeks->size();
    EXPECT_EQ(QTest::qWaitFor([&] { return held.seeks->size() > seeks; }, 10'000), true);
    EXPECT_EQ(held.seeks->back().substr(0, 11), "second.wav ");
  }
}

// A file that does not answer while it opens (its reads hang, held here) does not hold the
// learner: Ctrl+O meanwhile gives that open up, and the file chosen then opens and plays. The
// hung open, when it ends at last, changes nothing.
TEST(SoundFile, AnotherFileOpensWhileOneDoesNotAnswer) {
  const std::string first = fixtures::MakeToneWav("first.wav", 30'000);
  const std::string hung = fixtures::MakeToneWav("hung.wav", 25'000);
  const std::string second = fixtures::MakeToneWav("second.wav", 20'000);
  const auto gate = std::make_shared<Gate>();
  const auto hung_ended = std::make_shared<std::atomic<bool>>(false);
  HeldOpen held;
  AudioSourceOpener open = [gate, hung, hung_ended,
                            real = HeldOpener(held)](const std::string &path) {
    if (path != hung) return real(path);
    gate->Pass();
    auto source = real(path);
    hung_ended->store(true);
    return source;
  };
  LiveWindow w(std::make_unique<AvPlayer>(open, OpenSdlAudioOutput));
  w.form.show();
  w.form.activateWindow();
  ASSERT_EQ(QTest::qWaitForWindowActive(&w.form), true);
  w.Open(first);

  bool opened_meanwhile = false;  // the second file, before the hung open was given up
  QTimer meanwhile;
  meanwhile.setSingleShot(true);
  QObject::connect(&meanwhile, &QTimer::timeout, [&] {
    if (!QTest::qWaitFor([&] { return gate->Reached(); }, 10'000)) return;
    QTimer::singleShot(0, w.form.FileOpen1Dialog, [&] {
      QLineEdit *name = FileNameBox(w.form);
      name->setText(QString::fromStdString(second));
      QTest::keyClick(name, Qt::Key_Return);
    });
    QTest::keyClick(&w.form, Qt::Key_O, Qt::ControlModifier);
    opened_meanwhile =
        w.form.MediaPlayer1->IsOpen() && w.form.MediaPlayer1->FileName() == second;
  });
  meanwhile.start(0);
  w.Open(hung);

  EXPECT_EQ(opened_meanwhile, true) << "Ctrl+O waited for the file that does not answer";
  EXPECT_EQ(w.TakeErrors(), QStringList{});
  EXPECT_EQ(Utf8(w.Status()), second);
  EXPECT_EQ(Duration(w.form), "20");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  w.Start("1", "0", "1");
  EXPECT_EQ(QTest::qWaitFor([&] { return !held.seeks->empty(); }, 10'000), true);
  if (!held.seeks->empty()) {
    EXPECT_EQ(held.seeks->back().substr(0, 11), "second.wav ");
  }

  gate->Release();
  ASSERT_EQ(QTest::qWaitFor([&] { return hung_ended->load(); }, 10'000), true);
  QCoreApplication::processEvents();
  EXPECT_EQ(w.form.MediaPlayer1->FileName(), second);
  EXPECT_EQ(w.form.MediaPlayer1->Length(), 20'000) << "the given-up open replaced the file";
  EXPECT_EQ(w.Running(), true);
}

// A file whose exact length is still being found, opened during a run: the box shows no length
// until it is found, and the next tick waits for it, the window answering, rather than seek or
// draw against a length that is later replaced.
TEST(SoundFile, TicksWaitForALengthStillBeingFound) {
  Window w;
  w.Choose("/sounds/first.mp3");
  w.form.ui.ButtonStart->click();
  w.player.length_final = false;
  w.player.length_ms = 5'000;  // what is known at the open
  w.Choose("/sounds/joined.mp3");
  EXPECT_EQ(w.Duration(), "----");
  w.player.Take();

  std::optional<std::vector<std::string>> meanwhile;  // the tick's requests before the length
  QTimer found;
  found.setSingleShot(true);
  QObject::connect(&found, &QTimer::timeout, [&] {
    meanwhile = w.player.Take();
    w.player.FinishLength(40'000);
  });
  found.start(0);
  w.probe.TrialTick();  // a trial's first: seeks and plays
  EXPECT_EQ(meanwhile, std::vector<std::string>{}) << "the tick did not wait for the length";
  EXPECT_EQ(w.Duration(), "40");
  EXPECT_EQ(w.probe.SoundFileDuration(), 40);
  EXPECT_EQ(w.player.Take(),
            (std::vector<std::string>{
                "length", "seek " + std::to_string(w.probe.ShortSoundStart() * 1000), "play"}));
}

// A Start pressed while the file's exact length is still being found waits for it, the window
// answering, and then draws what a Start pressed after it draws: the excerpts depend on the
// file and the settings only, never on how fast the length was found. The box shows no length
// until the exact one. Rows: a length held here, with a shorter one reported meanwhile; the
// real decoder on a file joined from parts.
TEST(SoundFile, StartsBeforeAndAfterTheLengthIsFoundDrawTheSameExcerpts) {
  struct Row {
    const char *name;
    std::function<std::string()> make;
    bool held;
    const char *duration;
  };
  const Row rows[] = {
      {"length held", [] { return fixtures::MakeToneWav("held.wav", 50'500); }, true, "50"},
      {"joined opus",
       [] {
         const std::string path = fixtures::TempDir() + "/joined.opus";
         fixtures::Encode(fixtures::MakeToneWav("part.wav", 25'000), path,
                          {"-c:a", "libopus", "-b:a", "64k"});
         fixtures::JoinCopies(path, 2);
         return path;
       },
       false, "50"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = row.make();
    std::map<bool, std::vector<std::pair<int32_t, int32_t>>> drawn;  // per Start before
    for (const bool before : {true, false}) {
      SCOPED_TRACE(before ? "Start before the length is found" : "Start after");
      RandSeed(1);
      HeldOpen held;
      if (row.held) {
        held.length = std::make_shared<Gate>();
        held.provisional_ms = 20'000;
      }
      LiveWindow w(std::make_unique<AvPlayer>(HeldOpener(held), OpenSdlAudioOutput));
      w.Open(path);
      if (row.held) {
        EXPECT_EQ(Duration(w.form), "----");
      }
      bool waited = false;
      QTimer found;
      found.setSingleShot(true);
      QObject::connect(&found, &QTimer::timeout, [&] {
        // Start has done nothing yet, and shows the program at work.
        waited = !w.form.ui.ButtonStop->isEnabled() && QApplication::overrideCursor() &&
                 QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        if (held.length) held.length->Release();
      });
      if (before) {
        found.start(0);
      } else {
        if (held.length) held.length->Release();
        EXPECT_EQ(QTest::qWaitFor([&] { return Duration(w.form) == row.duration; }, 10'000), true);
      }
      w.Start("5", "2", "1");  // every trial of 10 ticks draws a new long excerpt
      if (before && row.held) {
        EXPECT_EQ(waited, true) << "Start did not wait for the length";
      }
      EXPECT_EQ(Duration(w.form), row.duration);
      EXPECT_EQ(w.TakeErrors(), QStringList{});
      for (int trial = 0; trial < 6; ++trial) {
        w.Tick();
        drawn[before].push_back({w.probe.LongSoundStart(), w.probe.ShortSoundStart()});
        w.Ticks(9);
      }
      w.form.ui.ButtonStop->click();
    }
    EXPECT_EQ(drawn[true], drawn[false]);
  }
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
