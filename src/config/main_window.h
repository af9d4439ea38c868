// The configuration program's main window: the streaming state (a click switches it) and the
// stream settings, sent to the service with Update.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QMainWindow>

#include "common/settings.h"
#include "config/control_client.h"
#include "config/window_texts.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenuBar;
class QProgressBar;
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
  void Clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// The controls of the main window, each named for the setting or action it stands for.
struct MainWindowControls {
  QLabel* statusCaption;
  ClickLabel* streamStatusLabel;  // the streaming state; a click switches it
  QProgressBar* levelMeter;       // the level sent, -60 to 0 dBFS RMS
  QLabel* levelText;              // the same in figures, and the receivers when known
  QLabel* audioInputCaption;
  QComboBox* audioInputList;
  QLabel* multicastAddressCaption;
  QLineEdit* multicastAddressEdit;
  QLabel* multicastPortCaption;
  QLineEdit* multicastPortEdit;
  QLabel* interfaceAddressCaption;
  QLineEdit* interfaceAddressEdit;
  QLabel* ttlCaption;
  QComboBox* ttlList;
  QLabel* packetSizeCaption;
  QLineEdit* packetSizeEdit;
  QLabel* audioFormatCaption;
  QRadioButton* g711uButton;
  QRadioButton* g722Button;
  QRadioButton* l16Button;   // the 48 kHz music formats, on a row of their own
  QRadioButton* l24Button;
  QRadioButton* opusButton;
  QRadioButton* mp3Button;
  // The music formats' channel count: ticked two, else one. Enabled while a music format is
  // selected and the service has said its count.
  QCheckBox* stereoBox;
  QLabel* amplificationCaption;
  QSlider* amplificationSlider;
  QPushButton* updateButton;
  QStatusBar* connectionBar;
  QLabel* connectionDot;   // the connection state as a coloured dot
  QLabel* connectionText;  // the connection state in words
  QMenuBar* mainMenu;
  QAction* closeAction;
  QAction* helpContentsAction;
  QAction* aboutAction;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  using DeviceLister = std::function<std::vector<std::string>()>;

  // client: the connection to the service, used for every request (outlives the window).
  // programFolder: the folder of the program, ending in "/", where the help file lies.
  // settings: the service's settings as far as known; the window keeps its own copy.
  // preferredAudioInput: the entry the audio input list starts at when the list holds it.
  // listDevices: the recording devices of the system (the capture layer's list by default).
  MainWindow(ControlClient& client, std::string programFolder, ServiceSettings settings,
             std::string preferredAudioInput = {}, DeviceLister listDevices = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  const MainWindowControls& Controls() const { return controls_; }
  // The window's copy of the service's settings.
  const ServiceSettings& SettingsCopy() const { return settings_; }
  // The help file's path.
  std::string HelpFilePath() const;

  // Fills the audio input list: "Default Recording Device", then the devices; a preferred
  // entry the list does not hold is added, so the service's device stays selected.
  void FillAudioInputList();
  // Shows whether the program is connected to the service.
  void ShowConnectionState();
  // The status label: "Active" (green), or "Waiting", "Silent" or "Fallback" (amber) while
  // streaming is switched on, else
  // "Inactive. Click here to Enable Streaming" (maroon).
  void ShowStreamState(bool active, StreamState state);
  // What the service's configuration reply at start gave: the stream's state, and whether
  // the fields hold the service's values. Fields that do not are filled from the service as
  // soon as it answers.
  void ShowServiceState(const ConfigReply& config);
  // The service's channel count as its settings table gave it; none: the service does not
  // list its settings (an older version), and the Stereo box stays ticked and disabled.
  // keepEdits: a box the user changed since it was last filled keeps the user's choice.
  void ShowServiceChannels(std::optional<std::int32_t> channels, bool keepEdits = false);
  // An Update or a switch of streaming is on its way (its controls ignore clicks meanwhile).
  bool Busy() const { return actionRunning_; }
  // Stops the once-a-second check of the connection and the level polls (tests drive
  // CheckConnection and PollLevel themselves).
  void StopConnectionChecks();
  // The level meter from a GETSTREAMSTATUS reply line (read by attribute name).
  void ShowStreamStatus(const std::string& reply);

public slots:
  // Update: checks the fields and sends them to the service.
  void SendUpdate();
  // A click on the status label: switches streaming.
  void ToggleStreaming();
  void CloseWindow();
  void ShowHelp();
  void ShowAbout();
  // Reconnects a lost connection, and reads the service's state every few checks.
  void CheckConnection();
  // Reads the stream's level from the service when the connection is free.
  void PollLevel();

private:
  // What the fields show, as the controls hold it.
  struct FieldValues {
    QString multicastIP, multicastPort, interfaceIP, packetSize, audioInput;
    int ttlIndex = -1;
    int amplification = 0;
    AudioFormatCode audioFormat = g711u;
    std::int32_t channels = 2;
  };

  void BuildControls();
  void ShowInitialState();
  // The fields from the settings copy. keepEdits: a field the user changed since it was last
  // filled keeps the user's value.
  void FillControls(bool keepEdits = false);
  FieldValues ShownValues() const;
  AudioFormatCode ShownAudioFormat() const;
  // The channel count the Stereo box shows.
  std::int32_t ShownChannels() const;
  // Enables the Stereo box while it means something: a music format selected, the service's
  // count known.
  void EnableChannels();
  // The channel count an Update sets besides the eleven values: the one shown, when the box
  // is enabled and shows another count than the service's.
  std::optional<std::int32_t> ChannelsToSet() const;
  // Reads the service's channel count from its settings table and shows it (fields the user
  // has not touched).
  void PollChannels();
  // The entry of the service's device (preferredAudioInput_), added when the list lacks it;
  // the first entry when there is none.
  int ServiceDeviceIndex();
  void TakeConfiguration(const std::string& reply);
  QPoint TopLeft() const;
  void Warn(const std::string& text);
  void BeginAction();
  void EndAction();
  // Sends a change to the service (reconnecting once if needed) and calls accepted with the
  // reply line when the service accepted it; otherwise tells the user why and ends the
  // action. accepted ends it.
  void SendChange(const std::string& request, const char* command, const char* notConnectedText,
                  const char* noReplyText, std::function<void(const std::string& reply)> accepted);
  // The end of an Update the service took: the confirmation, after a moment.
  void FinishUpdate();
  // Reads the stream's state from the service and shows it.
  void PollStreamState();

  ControlClient& client_;
  const std::string programFolder_;
  ServiceSettings settings_;
  std::string preferredAudioInput_;
  DeviceLister listDevices_;
  MainWindowControls controls_{};
  QTimer* connectionTimer_ = nullptr;
  QTimer* levelTimer_ = nullptr;
  HelpWindow* helpWindow_ = nullptr;
  bool actionRunning_ = false;
  int ticksSincePoll_ = 0;
  bool configured_ = true;
  // The service's channel count as last read from its settings table (or set by an Update);
  // none while it is not known.
  std::optional<std::int32_t> serviceChannels_;
  // What the fields were last filled with from the service (or last sent to it with success):
  // a field that still shows it has not been changed by the user.
  FieldValues loaded_;
};
