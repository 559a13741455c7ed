// Opening the sound file chosen in the open dialog.
#include "soundfile/SoundFile.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QMouseEvent>
#include <QSettings>
#include <memory>

#include "exercise/Exercise.h"
#include "resources/SampleDirectory.h"
#include "shell/Unit1.h"
#include "shell/Waiting.h"

namespace {

// What the dialog shows when it opens next; a cancelled dialog goes back to it.
struct DialogPlace {
  QString directory, file, filter;
};

// Qt's dialog accepts a typed name on Return while the name's completion list is open, and
// leaves that list open after it has closed: over the main window, holding the pointer and the
// keyboard, so the learner's next click or key is lost. The lists close with the dialog,
// whichever way it closes.
void CloseCompletionLists(QFileDialog *dialog) {
  for (QCompleter *completer : dialog->findChildren<QCompleter *>())
    if (QAbstractItemView *list = completer->popup(); list->isVisible()) list->hide();
}

// "all files (*.*)" means every file, names without a dot too, as that entry always has; Qt
// would take "*.*" literally. The entry lists by "*" and shows the usual text; the dialog
// selects entries by their shown text and filters by their pattern.
void ShowAllFilesAs(QFileDialog *dialog, const QString &text) {
  if (auto *types = dialog->findChild<QComboBox *>("fileTypeCombo"))
    types->setItemText(types->count() - 1, text);
}

// Qt's file dialog keeps its folder, history and view in the user's settings file. This
// program keeps nothing between runs: those settings live under a folder that cannot exist.
void KeepNoSettings() {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, "/dev/null");
}

// The duration box while no length is known yet, as before the first file.
constexpr const char *kDurationUnknown = "----";

}  // namespace

void SetUpFileOpen1(TForm1 &form) {
  form.ui.FileOpen1->setProperty("category", "File");

  KeepNoSettings();  // before the dialog reads them
  QFileDialog *dialog = new QFileDialog(&form, "Open a sound file");
  form.FileOpen1Dialog = dialog;
  // First look where the shipped speech sample lies, so there is something to try at once.
  if (const QString samples = SampleDirectory(); !samples.isEmpty()) dialog->setDirectory(samples);
  // Qt's own dialog, as a desktop's may match "*.mp3" case-sensitively or ignore the suffix.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::AnyFile);  // one file, which need not exist
  // Qt's dialog matches name filters regardless of case: *.mp3 lists .MP3 too.
  dialog->setNameFilters({"mp3 sound files (*.mp3)", "all files (*)"});
  ShowAllFilesAs(dialog, "all files (*.*)");
  dialog->setDefaultSuffix("mp3");

  auto place = std::make_shared<DialogPlace>(
      DialogPlace{dialog->directory().absolutePath(), QString(), dialog->selectedNameFilter()});
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, place](int result) {
    CloseCompletionLists(dialog);
    if (result == QDialog::Accepted) {
      place->file = dialog->selectedFiles().value(0);
      place->directory = QFileInfo(place->file).absolutePath();
      place->filter = dialog->selectedNameFilter();
      return;
    }
    dialog->setDirectory(place->directory);
    dialog->selectNameFilter(place->filter);
    dialog->selectFile(place->file);
  });
}

void TForm1::FileOpen1Accept(QObject *) {
  SoundFileName = FileOpen1Dialog->selectedFiles().value(0);
  SetStatusText(SoundFileName);
  MediaPlayer1->SetFileName(SoundFileName.toStdString());
  MediaPlayer1->SetDeviceType(DeviceType::AutoSelect);
  // An open still waiting for its file (one that does not answer) is given up for this one:
  // it throws EAbort once this has returned, leaving the player as this open left it.
  AbandonWaits();
  try {
    // The file opens aside while the window answers (the player waits through WaitAside); the
    // learner may ask for another file meanwhile.
    const BusyPointer busy;
    const WaitEscape another([this](QObject *watched, QEvent *event) {
      return AsksForAnotherFile(watched, event);
    });
    MediaPlayer1->Open();
  } catch (...) {
    // No device is open now: end a running exercise and keep Start off until a file opens,
    // rather than fail every request with "No MCI device open".
    if (!MediaPlayer1->IsOpen()) {
      DurationPending = false;
      ShowReady(*this);
      ui.ButtonStart->setEnabled(false);
    }
    throw;
  }
  // A length still being found (a file joined from parts) is taken when final: the box shows
  // no number that is later replaced, and Start and the ticks wait for it.
  if (MediaPlayer1->LengthFinal()) {
    TakeDuration();
  } else {
    DurationPending = true;
    ui.EditSoundFileDuration->setText(kDurationUnknown);
  }
  ui.ButtonStart->setEnabled(true);
  RightScore = 0;
  WrongScore = 0;
  ShowNumber(ui.EditRightScore, RightScore);
  ShowNumber(ui.EditWrongScore, WrongScore);
}

bool TForm1::AsksForAnotherFile(QObject *watched, QEvent *event) const {
  if (event->type() == QEvent::Shortcut) return watched == ui.FileOpen1;  // Ctrl+O
  const bool click = event->type() == QEvent::MouseButtonPress ||
                     event->type() == QEvent::MouseButtonRelease ||
                     event->type() == QEvent::MouseButtonDblClick;
  if (!click || !watched->isWindowType()) return false;
  const QWidget *button = ui.ActionToolBar1->widgetForAction(ui.FileOpen1);
  return button &&
         QApplication::widgetAt(static_cast<QMouseEvent *>(event)->globalPosition().toPoint()) ==
             button;
}

void TForm1::TakeDuration() {
  // A length the device could not give is taken as the player reports it.
  SoundFileDuration = MediaPlayer1->Length() / kMsPerSecond;
  ShowNumber(ui.EditSoundFileDuration, SoundFileDuration);
  DurationPending = false;
}

void TForm1::MediaPlayer1LengthFinal(QObject *) {
  // The news may come from a file opened before the one open now.
  if (DurationPending && MediaPlayer1->IsOpen() && MediaPlayer1->LengthFinal()) TakeDuration();
}
