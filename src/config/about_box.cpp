/*
 * Builds a fixed-size about dialog from absolutely placed controls: an info panel with a painted
 * loudspeaker, the product, version and build labels, and a bottom panel with an OK button that
 * closes it. The constructor fills controls_, which Controls() exposes, and then PlaceOn moves the
 * box. PlaceOn hands AboutBoxPosition the main window's frame, the box's fixed size and the
 * screen's size. The dialog deletes itself once closed.
 */
#include "config/about_box.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include "config/window_texts.h"

namespace {

constexpr int kBoxWidth = 278;
constexpr int kBoxHeight = 175;
// The info panel takes the rest, 175 - 41 = 134 pixels, so the button panel starts at y = 134.
constexpr int kButtonPanelHeight = 41;

QFont BoxFont(int pixelHeight, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

// The program's picture: a loudspeaker sending sound waves.
QPixmap SpeakerPicture(int width, int height) {
  QPixmap picture(width, height);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor navy(0, 0, 128);
  p.setPen(Qt::NoPen);
  p.setBrush(navy);
  // For the 41-pixel-high picture midY is 20.5, so the box behind the cone spans y 15.5 to 25.5.
  const qreal midY = height / 2.0;
  p.drawRect(QRectF(1, midY - 5, 7, 10));
  QPainterPath cone;
  cone.moveTo(8, midY - 5);
  cone.lineTo(16, midY - 12);
  cone.lineTo(16, midY + 12);
  cone.lineTo(8, midY + 5);
  cone.closeSubpath();
  p.drawPath(cone);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0, 128, 0), 2));
  for (int i = 0; i < 3; ++i) {
    // The radii are 5, 9.5 and 14 around x = 14. Angles are in sixteenths of a degree, so each arc
    // spans 90 degrees, from -45 to 45, opening to the right.
    const qreal r = 5 + 4.5 * i;
    p.drawArc(QRectF(14 - r, midY - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
  }
  return picture;
}

}  // namespace

QPoint AboutBoxPosition(const QRect& mainWindow, const QSize& box, const QSize& screen) {
  // Example: a frame at (100, 100) of 400 by 300 and the 278 by 175 box give left 100 + 200 - 139
  // = 161 and top 100 + 150 - 87 = 163.
  const int left = mainWindow.left() + mainWindow.width() / 2 - box.width() / 2;
  const int top = mainWindow.top() + mainWindow.height() / 2 - box.height() / 2;
  // Only the top-left corner is tested: the fallback applies when that corner lies within 40
  // pixels of the screen's right or bottom edge, or past it.
  if (screen.width() < left + 40 || screen.height() < top + 40) return mainWindow.topLeft();
  return QPoint(left, top);
}

AboutBox::AboutBox(QWidget* mainWindow) : QDialog(mainWindow) {
  // The dialog is deleted when closed, so no pointer to it may be kept past that.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QString::fromUtf8(kAboutTitle));
  setFont(BoxFont(11));
  setFixedSize(kBoxWidth, kBoxHeight);

  AboutBoxControls& c = controls_;
  c.infoPanel = new QFrame(this);
  c.infoPanel->setFrameShape(QFrame::StyledPanel);
  c.infoPanel->setGeometry(0, 0, kBoxWidth, kBoxHeight - kButtonPanelHeight);
  c.buttonPanel = new QFrame(this);
  c.buttonPanel->setGeometry(0, kBoxHeight - kButtonPanelHeight, kBoxWidth, kButtonPanelHeight);

  c.picture = new QLabel(c.infoPanel);
  c.picture->setGeometry(8, 8, 31, 41);
  c.picture->setPixmap(SpeakerPicture(31, 41));

  c.productLabel = new QLabel(QString::fromUtf8(kAboutProductText), c.infoPanel);
  QFont titleFont = BoxFont(11, true);
  titleFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
  c.productLabel->setFont(titleFont);
  QPalette navy = c.productLabel->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  c.productLabel->setPalette(navy);
  c.productLabel->adjustSize();
  c.productLabel->move(45, 8);
  c.versionLabel = new QLabel(QString::fromUtf8(kAboutVersionText), c.infoPanel);
  c.versionLabel->adjustSize();
  c.versionLabel->move(45, 24);
  c.buildLabel = new QLabel(QString::fromUtf8(kAboutBuildText), c.infoPanel);
  c.buildLabel->adjustSize();
  c.buildLabel->move(8, 106);

  c.okButton = new QPushButton(QString::fromUtf8(kAboutOkText), c.buttonPanel);
  c.okButton->setGeometry(88, 6, 81, 25);
  c.okButton->setDefault(true);
  connect(c.okButton, &QPushButton::clicked, this, &QDialog::close);

  PlaceOn(mainWindow);
}

void AboutBox::PlaceOn(QWidget* mainWindow) {
  if (mainWindow == nullptr) return;
  // With no screen at all the size is 0 by 0, which sends the box to the main window's top-left
  // corner whenever left or top is above -40.
  const QScreen* screen = mainWindow->screen() ? mainWindow->screen() : QGuiApplication::primaryScreen();
  const QSize screenSize = screen ? screen->geometry().size() : QSize(0, 0);
  move(AboutBoxPosition(mainWindow->frameGeometry(), size(), screenSize));
}
