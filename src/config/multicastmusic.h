// The configuration program's main window: the streaming state (a click switches it) and the
// stream settings, sent to the service with Update.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QLabel>
#include <QMainWindow>
#include <pugixml.hpp>

class QAction;
class QComboBox;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QStatusBar;
class QTimer;
class THelpWindow;

// A label that reports clicks.
class TClickLabel : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TForm1 : public QMainWindow {
  Q_OBJECT
public:
  using TDeviceLister = std::function<std::vector<std::string>()>;

  // preferredAudioInput: the entry the audio input list starts at when the list holds it.
  // listDevices: the recording devices of the system (the capture layer's list by default).
  explicit TForm1(std::string preferredAudioInput = {}, TDeviceLister listDevices = {},
                  QWidget* parent = nullptr);
  ~TForm1() override;

  // Fills the audio input list: "Default Recording Device", then the system's devices.
  void GetAudioDevices();
  // Checks the connection (re-establishing a lost one once) and shows its state.
  void ShowConnectionState();

  // Controls, named as the window's designer names them.
  QLabel* Label8;
  TClickLabel* lblStatus;
  QLabel* Label7;
  QComboBox* cbAudioInput;
  QLabel* Label1;
  QLineEdit* teMulticastAddress;
  QLabel* Label2;
  QLineEdit* teMulticastPort;
  QLabel* Label3;
  QLineEdit* teInterfaceIP;
  QLabel* Label4;
  QComboBox* cbttl;
  QLabel* Label6;
  QLineEdit* tePacketSize;
  QLabel* Label9;
  QRadioButton* rbafg711u;
  QRadioButton* rbafg722;
  QRadioButton* rbafmp3;
  QLabel* Label5;
  QSlider* tbAmplification;
  QPushButton* btnUpdate;
  QStatusBar* StatusBar1;
  QLabel* StatusPanel0;  // connection state as a coloured dot
  QLabel* StatusPanel1;  // connection state in words
  QMenuBar* MainMenu1;
  QAction* Close1;
  QAction* Contents1;
  QAction* About1;
  QTimer* tmAppConnection;

public slots:
  void btnUpdateClick();
  void lblStatusClick();
  void Close1Click();
  void Contents1Click();
  void About1Click();
  void tmAppConnectionTimer();

private:
  void FormCreate();
  void ShowStreamState(bool active);
  QPoint TopLeft() const;
  void Warn(const std::string& text);
  // Sends a change to the service (reconnecting once if needed). True when the service
  // accepted it; otherwise the user has been told why and nothing is to change.
  bool SendChange(const pugi::xml_document& request, const char* command,
                  const char* notConnectedText, const char* noReplyText);

  std::string preferredAudioInput_;
  TDeviceLister listDevices_;
  THelpWindow* helpWindow_ = nullptr;
};

inline constexpr const char* kInactiveText = "Inactive. Click here to Enable Streaming";
inline constexpr const char* kActiveText = "Active";
inline constexpr const char* kConnectedText = "Connected";
inline constexpr const char* kNotConnectedText = "WARNING: Not Connected To Server";
inline constexpr const char* kUpdateNotConnectedText =
    "Settings not updated: not connected to Quillmark Background Music Service";
inline constexpr const char* kUpdateNoReplyText =
    "Settings not updated: no valid reply from Quillmark Background Music Service";
inline constexpr const char* kToggleNotConnectedText =
    "Streaming not changed: not connected to Quillmark Background Music Service";
inline constexpr const char* kToggleNoReplyText =
    "Streaming not changed: no valid reply from Quillmark Background Music Service";
