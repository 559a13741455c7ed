#include "shell/Unit1.h"

#include <QFileDialog>
#include <QTimer>

#include "media/AvPlayer.h"
#include "resources/SampleDirectory.h"
#include "shell/ErrorReporting.h"

TForm1 *Form1 = nullptr;

TForm1::TForm1(std::unique_ptr<MediaPlayer> player, QWidget *parent)
    : QMainWindow(parent), player_(player ? std::move(player) : std::make_unique<AvPlayer>()) {
  ui.setupUi(this);
  MediaPlayer1 = player_.get();

  Timer1 = new QTimer(this);
  Timer1->setTimerType(Qt::PreciseTimer);
  Timer1->setInterval(1000);

  FileOpen1Dialog = new QFileDialog(this, "Open a sound file");
  // First look where the shipped speech sample lies, so there is something to try at once.
  if (const QString samples = SampleDirectory(); !samples.isEmpty())
    FileOpen1Dialog->setDirectory(samples);

  connect(ui.ButtonStart, &QPushButton::clicked, this,
          [this] { Dispatch([this] { ButtonStartClick(ui.ButtonStart); }); });
  connect(ui.ButtonStop, &QPushButton::clicked, this,
          [this] { Dispatch([this] { ButtonStopClick(ui.ButtonStop); }); });
  connect(ui.ButtonFound, &QPushButton::clicked, this,
          [this] { Dispatch([this] { ButtonFoundClick(ui.ButtonFound); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { Dispatch([this] { Timer1Timer(Timer1); }); });
  connect(ui.FileOpen1, &QAction::triggered, this, [this] {
    if (FileOpen1Dialog->exec() == QDialog::Accepted)
      Dispatch([this] { FileOpen1Accept(ui.FileOpen1); });
  });
  connect(ui.FileExit1, &QAction::triggered, this, &QWidget::close);
}

TForm1::~TForm1() = default;

void TForm1::SetStatusText(const QString &text) { ui.StatusBar1->showMessage(text); }
