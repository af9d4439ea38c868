#include "config/help_window.h"

#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

HelpWindow::HelpWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Quillmark Background Music Service Help"));
  setWindowFlags(Qt::Window);
  Browser = new QTextBrowser(this);
  Browser->setOpenExternalLinks(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Browser);
  resize(560, 520);
}

void HelpWindow::ShowFile(const QString& path) {
  Browser->setSource(QUrl::fromLocalFile(path));
  show();
  raise();
  activateWindow();
}
