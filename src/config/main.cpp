// tolvanecfg: the configuration window of the Quillmark Background Music Service.
#include <QApplication>

#include "config/control_client.h"
#include "config/program.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tolvanecfg"));
  return RunConfigProgram(kControlPort);
}
