#pragma once
// The real window on the real media layer (FFmpeg, SDL2 with the environment's driver), with
// the error box replaced by a list of the texts it would have shown. Handlers are called the
// way Qt calls them, through Dispatch, so an exception ends up in that list.

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QListView>
#include <QString>
#include <QTimer>
#include <memory>
#include <string>
#include <utility>

#include "shell/ErrorReporting.h"
#include "tests/support/ErrorBoxes.h"
#include "tests/support/Probe.h"
#include "tests/support/QtPrinters.h"

class LiveWindow {
 public:
  explicit LiveWindow(std::unique_ptr<MediaPlayer> player = nullptr) : form(std::move(player)) {}

  ErrorBoxes boxes;
  TForm1 form;
  TForm1Probe probe{form};

  // Types path into the open dialog and accepts it, as the open action does.
  void Open(const std::string &path) {
    form.FileOpen1Dialog->selectFile(QString::fromStdString(path));
    Accept();
  }

  // Clicks path's row in the open dialog's file list and accepts it.
  void Pick(const std::string &path) {
    QFileDialog *dialog = form.FileOpen1Dialog;
    const QString file = QString::fromStdString(path);
    dialog->setDirectory(QFileInfo(file).absolutePath());
    const QModelIndex row = dialog->findChild<QFileSystemModel *>()->index(file);
    dialog->findChild<QListView *>("listView")
        ->selectionModel()
        ->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    Accept();
  }

  void Start(const QString &long_len = "15", const QString &short_len = "3",
             const QString &trials = "3") {
    form.ui.EditLongSoundDuration->setText(long_len);
    form.ui.EditShortSoundDuration->setText(short_len);
    form.ui.EditNumberOfTrials->setText(trials);
    form.ui.ButtonStart->click();
  }

  // One timer event, without waiting for the timer.
  void Tick() {
    Dispatch([this] { probe.TrialTick(); });
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }

  // The error texts shown since the last call.
  QStringList TakeErrors() { return std::exchange(boxes.texts, {}); }

  QString Status() const { return form.ui.StatusBar1->currentMessage(); }
  bool Running() const { return form.Timer1->isActive(); }

 private:
  void Accept() {
    Dispatch([this] { form.FileOpen1Accept(form.ui.FileOpen1); });
  }
};
