// The configuration program's main window: the streaming state (a click switches it) and the
// stream settings, sent to the service with Update.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QLabel>
#include <QMainWindow>
#include <pugixml.hpp>

#include "common/settings.h"
#include "config/control_client.h"

class QAction;
class QComboBox;
class QLineEdit;
class QMenuBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QStatusBar;
class QTimer;
class HelpWindow;

// A label that reports clicks.
class ClickLabel : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  using DeviceLister = std::function<std::vector<std::string>()>;

  // preferredAudioInput: the entry the audio input list starts at when the list holds it.
  // listDevices: the recording devices of the system (the capture layer's list by default).
  explicit MainWindow(std::string preferredAudioInput = {}, DeviceLister listDevices = {},
                  QWidget* parent = nullptr);
  ~MainWindow() override;

  // Fills the audio input list: "Default Recording Device", then the devices; a preferred
  // entry the list does not hold is added, so the service's device stays selected.
  void GetAudioDevices();
  // Shows whether the program is connected to the service.
  void ShowConnectionState();
  // The status label: "Active" (green) or "Waiting" while streaming is switched on, else
  // "Inactive. Click here to Enable Streaming" (maroon).
  void ShowStreamState(bool active, StreamState state);
  // What the service's configuration reply at start gave: the stream's state, and whether
  // the fields hold the service's values. Fields that do not are filled from the service as
  // soon as it answers.
  void ShowServiceState(const ConfigReply& config);
  // An Update or a switch of streaming is on its way (its controls ignore clicks meanwhile).
  bool Busy() const { return actionRunning_; }

  // Controls, named as the window's designer names them.
  QLabel* Label8;
  ClickLabel* lblStatus;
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
  // What the fields show, as the controls hold it.
  struct FieldValues {
    QString multicastIP, multicastPort, interfaceIP, packetSize, audioInput;
    int ttlIndex = -1;
    int amplification = 0;
    AudioFormatCode audioFormat = g711u;
  };

  void FormCreate();
  // The fields from the settings copy. keepEdits: a field the user changed since it was last
  // filled keeps the user's value.
  void FillControls(bool keepEdits = false);
  FieldValues ShownValues() const;
  AudioFormatCode ShownAudioFormat() const;
  // The entry of the service's device (preferredAudioInput_), added when the list lacks it;
  // the first entry when there is none.
  int ServiceDeviceIndex();
  void TakeConfiguration(const std::string& reply);
  QPoint TopLeft() const;
  void Warn(const std::string& text);
  void BeginAction();
  void EndAction();
  // Sends a change to the service (reconnecting once if needed) and calls accepted when the
  // service accepted it; otherwise tells the user why and ends the action. accepted ends it.
  void SendChange(const pugi::xml_document& request, const char* command, const char* notConnectedText,
                  const char* noReplyText, std::function<void()> accepted);
  // Reads the stream's state from the service and shows it.
  void PollStreamState();

  std::string preferredAudioInput_;
  DeviceLister listDevices_;
  HelpWindow* helpWindow_ = nullptr;
  bool actionRunning_ = false;
  int ticksSincePoll_ = 0;
  bool configured_ = true;
  // What the fields were last filled with from the service (or last sent to it with success):
  // a field that still shows it has not been changed by the user.
  FieldValues loaded_;
};

inline constexpr const char* kInactiveText = "Inactive. Click here to Enable Streaming";
inline constexpr const char* kActiveText = "Active";
inline constexpr const char* kWaitingText = "Waiting";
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
