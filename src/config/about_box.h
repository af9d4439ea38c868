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

// The controls of the about box.
struct AboutBoxControls {
  QFrame* infoPanel;    // everything above the button panel
  QFrame* buttonPanel;  // bottom panel with the button
  QLabel* picture;
  QLabel* productLabel;
  QLabel* versionLabel;
  QLabel* buildLabel;
  QPushButton* okButton;
};

class AboutBox : public QDialog {
  Q_OBJECT
public:
  // mainWindow: the window the box is centred on (its frame as the screen shows it).
  explicit AboutBox(QWidget* mainWindow);

  const AboutBoxControls& Controls() const { return controls_; }

private:
  void PlaceOn(QWidget* mainWindow);

  AboutBoxControls controls_{};
};
