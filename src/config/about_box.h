// The about box: program name, version and build, centred on the main window.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>

class QLabel;
class QPushButton;
class QFrame;

// Where the about box goes: centred on the main window's frame, or at the main window's
// top-left corner when the centred box would come closer than 40 pixels to the screen's right
// or bottom edge (or lie beyond it).
QPoint AboutBoxPosition(const QRect& mainWindow, const QSize& box, const QSize& screen);

class AboutBox : public QDialog {
  Q_OBJECT
public:
  // mainWindow: the window the box is centred on (its frame as the screen shows it).
  explicit AboutBox(QWidget* mainWindow);

  QFrame* Panel1;   // everything above the button panel
  QFrame* Panel2;   // bottom panel with the button
  QLabel* Image1;
  QLabel* Label1;   // title
  QLabel* Label2;   // version
  QLabel* Label3;   // build
  QPushButton* Button1;

public slots:
  void Button1Click();

private:
  void FormCreate(QWidget* mainWindow);
};
