#pragma once
// The main window: its components come from Unit1.ui, its handlers live in exercise/ and
// soundfile/, the wiring in Unit1.cpp.

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <memory>

#include "media/player/MediaPlayer.h"
#include "ui_Unit1.h"

class QTimer;
class QFileDialog;

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // player: the media layer to drive; nullptr makes the real one.
  explicit TForm1(std::unique_ptr<MediaPlayer> player = nullptr, QWidget *parent = nullptr);
  ~TForm1() override;

  // Components. Widgets and actions come from the form; the timer, the player and the open
  // dialog have no face in it.
  Ui::TForm1 ui;
  QTimer *Timer1 = nullptr;
  MediaPlayer *MediaPlayer1 = nullptr;
  QFileDialog *FileOpen1Dialog = nullptr;

  // Event handlers. Sender is the component that sent the event; none of them uses it.
  void FileOpen1Accept(QObject *Sender);
  void ButtonStartClick(QObject *Sender);
  void Timer1Timer(QObject *Sender);
  void ButtonStopClick(QObject *Sender);
  void ButtonFoundClick(QObject *Sender);
  // The player's own news: its output has gone, or its file can no longer be read. Queued to
  // the GUI thread.
  void MediaPlayer1Notify(QObject *Sender);
  // The player's own news: the open file's length, not final at the open, now is. Queued.
  void MediaPlayer1LengthFinal(QObject *Sender);

  // Sets the text of the status bar's one panel.
  void SetStatusText(const QString &text);

 private:
  friend struct TForm1Probe;  // tests read the exercise state

  void TrialTick();
  void EndRunIfCannotPlay();
  // SoundFileDuration from the player's length, into the box.
  void TakeDuration();
  // Whether the learner's input asks to open another file: Ctrl+O, or a click on Open.
  bool AsksForAnotherFile(QObject *watched, QEvent *event) const;
  // Returns once SoundFileDuration is the open file's final length, the window answering.
  void WaitForDuration();
  // Font, colours, picture, icons and tool bar details the form file cannot say.
  void SetUpLook();

  std::unique_ptr<MediaPlayer> player_;

  // Exercise state. Seconds unless noted; every number starts at 0.
  QString SoundFileName;
  int32_t SoundFileDuration = 0;
  int32_t LongSoundDuration = 0;
  int32_t LongSoundStart = 0;
  int32_t ShortSoundDuration = 0;
  int32_t ShortSoundStart = 0;
  int32_t NumberOfTrials = 0;
  int32_t TrialNumber = 0;  // 1-based
  int32_t TickCount = 0;    // ticks since the current trial began
  int32_t RightScore = 0;
  int32_t WrongScore = 0;
  bool FoundPressed = false;
  // The open file's length is still being found: SoundFileDuration is not its length yet.
  bool DurationPending = false;
};
