// Draws the main window and the about box into PNG files (for looking at them) and fails when a
// text does not fit its control or a control sticks out of its window.
//   render_windows <output folder> [<folder of zenthra.html>]
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QStatusBar>
#include <QTimer>

#include <cstdio>

#include "common/settings.h"
#include "config/about_box.h"
#include "config/control_client.h"
#include "config/help_window.h"
#include "config/main_window.h"

namespace {

int faults = 0;

void Fault(const QWidget* w, const char* what) {
  std::fprintf(stderr, "%s (%s \"%s\"): %s\n", qPrintable(w->objectName()), w->metaObject()->className(),
               qPrintable(w->property("text").toString()), what);
  ++faults;
}

// Every visible control lies inside its parent and shows its whole text.
void CheckFits(QWidget* top) {
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top) || w->parentWidget() == nullptr) continue;
    if (qobject_cast<QMenuBar*>(w->parentWidget()) || qobject_cast<QStatusBar*>(w->parentWidget())) continue;
    if (!w->parentWidget()->rect().contains(w->geometry())) Fault(w, "outside its parent");
    const QSize hint = w->sizeHint();
    if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) {
      if (hint.width() > w->width() || hint.height() > w->height()) Fault(w, "text clipped");
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      if (edit->minimumSizeHint().height() > edit->height()) Fault(w, "edit too low");
      const int textWidth = edit->fontMetrics().horizontalAdvance(edit->text()) + 8;
      if (textWidth > edit->width()) Fault(w, "edit text clipped");
    }
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      if (combo->minimumSizeHint().height() > combo->height()) Fault(w, "list too low");
    }
  }
}

void Save(QWidget* w, const QString& path) {
  if (!w->grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++faults;
  } else {
    std::printf("%s\n", qPrintable(path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();

  // A service as it reports itself after a few changes; the window is not connected to it.
  ServiceSettings settings;
  ReadConfigReply(
      "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"></VXCOMMAND>"
      "<REPLY OSTATUS=\"O\" MULTICASTIP=\"239.255.255.250\" MULTICASTPORT=\"65534\" INTERFACEIP=\"192.168.200.255\" "
      "TTL=\"128\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"800\" STREAMACTIVE=\"False\" AUDIOINPUT=\"\" "
      "AMPLIFICATION=\"100\" AUDIOFORMAT=\"2\"/></VXAPPSERVER>",
      settings);
  ControlClient client(kServiceHost, kControlPort);
  // The help window with the program's help file, when the source folder is known.
  const std::string helpFolder = argc > 2 ? std::string(argv[2]) + "/" : std::string();
  MainWindow form(client, helpFolder, settings, {}, [] {
    return std::vector<std::string>{"Built-in Audio Analog Stereo", "Monitor of Built-in Audio Analog Stereo"};
  });
  form.StopConnectionChecks();
  form.show();
  QApplication::processEvents();
  CheckFits(&form);
  Save(&form, out + "/tolvanecfg-main.png");

  // Streaming a music format in one channel: the Stereo box enabled, not ticked.
  settings.StreamActive = true;
  settings.AudioFormat = l24;
  MainWindow active(client, helpFolder, settings, {}, [] { return std::vector<std::string>{}; });
  active.StopConnectionChecks();
  active.ShowServiceChannels(1);
  active.show();
  QApplication::processEvents();
  CheckFits(&active);
  Save(&active, out + "/tolvanecfg-main-active.png");

  auto* about = new AboutBox(&form);
  about->show();
  QApplication::processEvents();
  CheckFits(about);
  Save(about, out + "/tolvanecfg-about.png");
  about->close();

  if (argc > 2) {
    form.ShowHelp();
    QApplication::processEvents();
    if (auto* help = form.findChild<HelpWindow*>()) Save(help, out + "/tolvanecfg-help.png");
  }

  return faults == 0 ? 0 : 1;
}
