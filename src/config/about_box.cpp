#include "config/about_box.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

namespace {

constexpr int kClientWidth = 278;
constexpr int kClientHeight = 175;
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
    const qreal r = 5 + 4.5 * i;
    p.drawArc(QRectF(14 - r, midY - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
  }
  return picture;
}

}  // namespace

QPoint AboutBoxPosition(const QRect& mainWindow, const QSize& box, const QSize& screen) {
  const int left = mainWindow.left() + mainWindow.width() / 2 - box.width() / 2;
  const int top = mainWindow.top() + mainWindow.height() / 2 - box.height() / 2;
  if (screen.width() < left + 40 || screen.height() < top + 40) return mainWindow.topLeft();
  return QPoint(left, top);
}

AboutBox::AboutBox(QWidget* mainWindow) : QDialog(mainWindow) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("About"));
  setFont(BoxFont(11));
  setFixedSize(kClientWidth, kClientHeight);

  Panel1 = new QFrame(this);
  Panel1->setFrameShape(QFrame::StyledPanel);
  Panel1->setGeometry(0, 0, kClientWidth, kClientHeight - kButtonPanelHeight);
  Panel2 = new QFrame(this);
  Panel2->setGeometry(0, kClientHeight - kButtonPanelHeight, kClientWidth, kButtonPanelHeight);

  Image1 = new QLabel(Panel1);
  Image1->setGeometry(8, 8, 31, 41);
  Image1->setPixmap(SpeakerPicture(31, 41));

  Label1 = new QLabel(QStringLiteral("Quillmark Background Music Service"), Panel1);
  QFont titleFont = BoxFont(11, true);
  titleFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
  Label1->setFont(titleFont);
  QPalette navy = Label1->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  Label1->setPalette(navy);
  Label1->adjustSize();
  Label1->move(45, 8);
  Label2 = new QLabel(QStringLiteral("Version 1.20"), Panel1);
  Label2->adjustSize();
  Label2->move(45, 24);
  Label3 = new QLabel(QStringLiteral("Build 2a"), Panel1);
  Label3->adjustSize();
  Label3->move(8, 106);

  Button1 = new QPushButton(QStringLiteral("OK"), Panel2);
  Button1->setGeometry(88, 6, 81, 25);
  Button1->setDefault(true);
  connect(Button1, &QPushButton::clicked, this, &AboutBox::Button1Click);

  FormCreate(mainWindow);
}

void AboutBox::FormCreate(QWidget* mainWindow) {
  if (mainWindow == nullptr) return;
  const QScreen* screen = mainWindow->screen() ? mainWindow->screen() : QGuiApplication::primaryScreen();
  const QSize screenSize = screen ? screen->geometry().size() : QSize(0, 0);
  move(AboutBoxPosition(mainWindow->frameGeometry(), size(), screenSize));
}

void AboutBox::Button1Click() { close(); }
