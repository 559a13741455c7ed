#include "shell/Unit1.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QIcon>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QtMath>
#include <algorithm>

#include "exercise/Exercise.h"
#include "media/player/AvPlayer.h"
#include "shell/ErrorReporting.h"
#include "shell/PictureFit.h"
#include "shell/ProgramIcon.h"
#include "shell/Waiting.h"
#include "shell/WindowPlace.h"
#include "soundfile/SoundFile.h"

namespace {

// Tool bar buttons show no tool tips and no status text.
class HintBlocker : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    switch (event->type()) {
      case QEvent::ToolTip:
      case QEvent::StatusTip:
      case QEvent::WhatsThis:
        return true;
      default:
        return QObject::eventFilter(watched, event);
    }
  }
};

// Alt with a printable key types nothing: a learner used to menus' access letters would
// otherwise change a setting without seeing why. Such keys reach nothing else either.
class AltLetterBlocker : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto *key = static_cast<QKeyEvent *>(event);
      if ((key->modifiers() & Qt::AltModifier) && !key->text().isEmpty() &&
          key->text().at(0).isPrint())
        return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

// The designed place of the window's outer frame, in pixels at 96 per inch.
constexpr QPoint kDesignedPlace(192, 114);

// The frame at its designed place where it fits the screen's available area, else moved just
// enough to lie within it, so a small or scaled screen still shows the status bar.
void KeepOnScreen(QWidget *window) {
  const QRect frame(kDesignedPlace, window->frameGeometry().size());
  const QScreen *screen = QGuiApplication::screenAt(frame.topLeft());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QPoint place = PlaceWithin(frame, screen->availableGeometry());
  if (place != window->pos()) window->move(place);
}

// A window manager's frame is known only once it has framed the shown window: the place is
// taken again then, once, with the frame's real size.
class FrameFitter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    auto *window = static_cast<QWidget *>(watched);
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        window->isVisible() && window->frameGeometry().size() != window->size()) {
      window->removeEventFilter(this);
      deleteLater();
      KeepOnScreen(window);
    }
    return QObject::eventFilter(watched, event);
  }
};

// Ours, unless the desktop theme has its own glyph of that name.
QIcon ThemeOrOwnIcon(const QString &theme_name, const QString &own_stem) {
  QIcon own;
  for (const int size : {16, 24, 32}) {
    const QString path = QString(":/glyphs/%1-%2.png").arg(own_stem).arg(size);
    if (QFile::exists(path)) own.addFile(path, QSize(size, size));
  }
  return QIcon::fromTheme(theme_name, own);
}

}  // namespace

TForm1::TForm1(std::unique_ptr<MediaPlayer> player, QWidget *parent)
    : QMainWindow(parent), player_(player ? std::move(player) : std::make_unique<AvPlayer>()) {
  ui.setupUi(this);
  MediaPlayer1 = player_.get();
  SetUpLook();
  // The tool bar's access letters are no keys, nor in the setting boxes.
  auto *alt_letters = new AltLetterBlocker(this);
  for (QLineEdit *box :
       {ui.EditLongSoundDuration, ui.EditShortSoundDuration, ui.EditNumberOfTrials})
    box->installEventFilter(alt_letters);

  Timer1 = new QTimer(this);
  Timer1->setTimerType(Qt::PreciseTimer);
  Timer1->setInterval(kTickMs);

  SetUpFileOpen1(*this);

  connect(ui.ButtonStart, &QPushButton::clicked, this, [this] {
    Dispatch([this] {
      ButtonStartClick(ui.ButtonStart);
      ui.ButtonFound->setFocus(Qt::OtherFocusReason);  // Space answers from here on
    });
  });
  connect(ui.ButtonStop, &QPushButton::clicked, this, [this] {
    Dispatch([this] {
      ButtonStopClick(ui.ButtonStop);
      ui.ButtonStart->setFocus(Qt::OtherFocusReason);
    });
  });
  connect(ui.ButtonFound, &QPushButton::clicked, this,
          [this] { Dispatch([this] { ButtonFoundClick(ui.ButtonFound); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { Dispatch([this] { Timer1Timer(Timer1); }); });
  connect(ui.FileOpen1, &QAction::triggered, this, [this] {
    Dispatch([this] {
      if (FileOpen1Dialog->exec() == QDialog::Accepted) FileOpen1Accept(ui.FileOpen1);
    });
  });
  connect(ui.FileExit1, &QAction::triggered, this, &QWidget::close);
  // Called on media threads; the handlers run on the GUI thread like the others.
  MediaPlayer1->SetOnDeviceLost([this] {
    QMetaObject::invokeMethod(
        this, [this] { Dispatch([this] { MediaPlayer1Notify(nullptr); }); }, Qt::QueuedConnection);
  });
  MediaPlayer1->SetOnLengthFinal([this] {
    QMetaObject::invokeMethod(
        this, [this] { Dispatch([this] { MediaPlayer1LengthFinal(nullptr); }); },
        Qt::QueuedConnection);
  });
  MediaPlayer1->SetWaitAside(WaitAside);
}

TForm1::~TForm1() {
  // The sound ends with the window: no tick after this, and the device is closed.
  Timer1->stop();
  MediaPlayer1->Close();
}

void TForm1::SetUpLook() {
  // Outer frame at its designed place where the window system lets us place ourselves (kept
  // on the screen below, once the size is known); the client size comes from the form.
  move(kDesignedPlace);
  setWindowIcon(ProgramIcon());

  // The form's font where installed, else the desktop's sans-serif; the status bar keeps the
  // desktop's own font.
  QFont form_font = font();
  form_font.setFamilies(
      {"MS Sans Serif", QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
  form_font.setStyleHint(QFont::SansSerif);
  setFont(form_font);
  QFont status_font = QApplication::font();
  // Marked as set even where the desktop's font leaves them unset: a widget takes a font's
  // unset parts from its parent, here the window's font.
  status_font.setFamilies(status_font.families());
  status_font.setPointSizeF(status_font.pointSizeF());
  ui.StatusBar1->setFont(status_font);

  // Labels take the width of their text in the font actually used, and its height where its
  // lines are taller than designed. The left column keeps its right ends just before the boxes,
  // so a wider fallback font grows it leftwards instead of under the boxes.
  for (QLabel *label : {ui.LabelSoundFileDuration, ui.LabelLongSoundDuration,
                        ui.LabelShortSoundDuration, ui.LabelNumberOfTrials}) {
    const QRect designed = label->geometry();
    const QSize text = label->sizeHint();
    label->setGeometry(designed.right() + 1 - text.width(), designed.y(), text.width(),
                       std::max(designed.height(), text.height()));
  }
  for (QLabel *label : {ui.LabelRightScore, ui.LabelWrongScore})
    label->resize(label->sizeHint().width(), std::max(label->height(), label->sizeHint().height()));

  // Colours from the desktop's scheme: the panel a shade between the window and the
  // highlight, the read-only boxes and the help text printed on it.
  const QPalette base = palette();
  const QColor window = base.color(QPalette::Window);
  const QColor highlight = base.color(QPalette::Inactive, QPalette::Highlight);
  const QColor panel((window.red() + highlight.red()) / 2, (window.green() + highlight.green()) / 2,
                     (window.blue() + highlight.blue()) / 2);
  QPalette panel_palette = ui.Panel1->palette();
  panel_palette.setColor(QPalette::Window, panel);
  ui.Panel1->setPalette(panel_palette);
  for (QLineEdit *box : {ui.EditSoundFileDuration, ui.EditRightScore, ui.EditWrongScore}) {
    QPalette p = box->palette();
    p.setColor(QPalette::Base, base.color(QPalette::Button));
    box->setPalette(p);
  }
  QPalette help = ui.RichEditHelp->palette();
  help.setColor(QPalette::Base, panel);
  help.setColor(QPalette::Text, base.color(QPalette::WindowText));
  ui.RichEditHelp->setPalette(help);
  ui.RichEditHelp->raise();  // lies above the panel

  // The picture drawn at the top-left of its box, shrunk by the fitting rule.
  QPixmap picture(":/picture/brelund.jpg");
  if (!picture.isNull()) {
    const qreal ratio = qApp->devicePixelRatio();
    const QSize drawn = FitPicture(picture.size(), ui.ImageBrelund->size());
    picture = picture.scaled(drawn * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    picture.setDevicePixelRatio(ratio);
    ui.ImageBrelund->setPixmap(picture);
  }

  // Tool bar: glyph and caption side by side, access letters drawn but not keys, no hints.
  ui.FileOpen1->setIcon(ThemeOrOwnIcon("document-open", "open"));
  ui.FileExit1->setIcon(ThemeOrOwnIcon("application-exit", "exit"));
  auto *blocker = new HintBlocker(this);
  installEventFilter(blocker);
  for (QAction *action : {ui.FileOpen1, ui.FileExit1}) {
    if (auto *button = qobject_cast<QToolButton *>(ui.ActionToolBar1->widgetForAction(action))) {
      button->setShortcut(QKeySequence());  // drops the Alt+letter the caption's "&" grabbed
      button->installEventFilter(blocker);
    }
  }

  // Buttons 24 high, 1 pixel inside the bar's 26.
  ui.ActionToolBar1->layout()->setContentsMargins(1, 1, 1, 1);
  ui.ActionToolBar1->layout()->setSpacing(0);
  for (QAction *action : {ui.FileOpen1, ui.FileExit1})
    if (QWidget *button = ui.ActionToolBar1->widgetForAction(action)) button->setMinimumHeight(24);

  // The help text shows whole, in its own lines where it can: a fallback font wider than the
  // form's first takes the room up to the window's right margin, as the box has no frame, and
  // only then wraps into more rows. The box grows, and the client's minimum size with it.
  QTextDocument *help_text = ui.RichEditHelp->document();
  // Measured on a copy: the box's own document is laid out to the box's width.
  const std::unique_ptr<QTextDocument> unwrapped(help_text->clone());
  unwrapped->setDefaultFont(ui.RichEditHelp->font());
  unwrapped->setTextWidth(-1);
  const int room = width() - 2 * ui.RichEditHelp->x();
  const int wider = std::min(qCeil(unwrapped->size().width()), room) - ui.RichEditHelp->width();
  if (wider > 0) {
    ui.RichEditHelp->resize(ui.RichEditHelp->width() + wider, ui.RichEditHelp->height());
    ui.FormClient->setMinimumWidth(ui.FormClient->minimumWidth() + wider);
  }
  help_text->setTextWidth(ui.RichEditHelp->width());
  const int extra = qCeil(help_text->size().height()) - ui.RichEditHelp->height();
  if (extra > 0) {
    ui.RichEditHelp->resize(ui.RichEditHelp->width(), ui.RichEditHelp->height() + extra);
    ui.FormClient->setMinimumHeight(ui.FormClient->minimumHeight() + extra);
    resize(width(), height() + extra);
  }

  KeepOnScreen(this);
  installEventFilter(new FrameFitter(this));

  SetStatusText("Open a sound file!");

  // First focus: the long excerpt's box with its text selected.
  ui.EditLongSoundDuration->selectAll();
  ui.EditLongSoundDuration->setFocus(Qt::TabFocusReason);
}

void TForm1::SetStatusText(const QString &text) {
  ui.StatusBar1->showMessage(text);
}
