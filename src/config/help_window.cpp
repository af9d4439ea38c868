/*
 * Shows a local HTML help file in a margin-free text browser that ShowFile loads and brings
 * forward.
 */
#include "config/help_window.h"

#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "config/window_texts.h"

HelpWindow::HelpWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kHelpWindowTitle));
  setWindowFlags(Qt::Window);
  browser_ = new QTextBrowser(this);
  // Links pointing outside are not handed to the system's browser.
  browser_->setOpenExternalLinks(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser_);
  resize(560, 520);
}

void HelpWindow::ShowFile(const QString& path) {
  browser_->setSource(QUrl::fromLocalFile(path));
  show();
  raise();
  activateWindow();
}
