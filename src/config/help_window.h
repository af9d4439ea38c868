// The help window: shows the program's HTML help file.
#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

class HelpWindow : public QDialog {
  Q_OBJECT
public:
  explicit HelpWindow(QWidget* parent = nullptr);
  // Loads the file and brings the window forward.
  void ShowFile(const QString& path);
  // The browser showing the file.
  QTextBrowser* Browser() const { return browser_; }

private:
  QTextBrowser* browser_;
};
