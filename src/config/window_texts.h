// Every text the configuration program shows: window captions, control texts and message box
// texts. Users and their documentation know them as they stand, so they stay exactly as they
// are; change them here and nowhere else.
#pragma once

// ---- Program start ---------------------------------------------------------------------------

// Name of the single-instance lock.
inline constexpr const char* kConfigInstanceName = "Quillmark Background Music Config";
// "\r" starts a new line in the box.
inline constexpr const char* kUnableToConnectText =
    "Unable to connect to Quillmark Background Music Service.\r"
    "Make sure that the service is running and any firewalls are open for TCP communication on port 17551";
// The start of the warning when the control port is held by a program of another user; the
// reason (who holds the port) follows.
inline constexpr const char* kNotTheServiceText = "Not connected to Quillmark Background Music Service: ";

// ---- Main window -----------------------------------------------------------------------------

inline constexpr const char* kMainWindowTitle = "Quillmark Background Music Service";

// Captions above the fields, top to bottom.
inline constexpr const char* kStatusCaption = "Status:";
inline constexpr const char* kAudioInputCaption = "Audio Input:";
inline constexpr const char* kMulticastAddressCaption = "Multicast Address:";
inline constexpr const char* kMulticastPortCaption = "Multicast Port:";
inline constexpr const char* kInterfaceAddressCaption = "Interface IP:";
inline constexpr const char* kTtlCaption = "TTL: (Default 1)";
inline constexpr const char* kPacketSizeCaption = "Packet Size: (160-800; default 320)";
inline constexpr const char* kAudioFormatCaption = "Audio Format:";
inline constexpr const char* kAmplificationCaption = "Amplification:";

// The entries of the TTL list.
inline constexpr const char* kTtlEntries[] = {"1", "32", "64", "128", "255"};
// The audio format buttons and the update button.
inline constexpr const char* kG711uButtonText = "G.711u";
inline constexpr const char* kG722ButtonText = "G.722";
inline constexpr const char* kMp3ButtonText = "MP3";
inline constexpr const char* kL16ButtonText = "L16 48k";
inline constexpr const char* kL24ButtonText = "L24 48k";
inline constexpr const char* kOpusButtonText = "Opus";
// Under the music formats: two channels (ticked) or one.
inline constexpr const char* kStereoBoxText = "Stereo";
inline constexpr const char* kUpdateButtonText = "Update";

// Menus; "&" marks the shortcut letter.
inline constexpr const char* kFileMenuText = "&File";
inline constexpr const char* kCloseMenuText = "&Close";
inline constexpr const char* kHelpMenuText = "&Help";
inline constexpr const char* kContentsMenuText = "&Contents...";
inline constexpr const char* kAboutMenuText = "&About...";

// The streaming state (the clickable status label).
inline constexpr const char* kInactiveText = "Inactive. Click here to Enable Streaming";
inline constexpr const char* kActiveText = "Active";
inline constexpr const char* kWaitingText = "Waiting";
inline constexpr const char* kSilentText = "Silent";
inline constexpr const char* kFallbackText = "Fallback";

// The level meter under the status line: the level sent (RMS) and the receivers.
inline constexpr const char* kLevelUnit = " dBFS";
inline constexpr const char* kReceiversText = "   Receivers: ";

// The connection state in the status bar: a dot (U+25CF, as UTF-8) and words.
inline constexpr const char* kConnectionDot = "\u25CF";
inline constexpr const char* kConnectedText = "Connected";
inline constexpr const char* kNotConnectedText = "WARNING: Not Connected To Server";

// Message boxes.
inline constexpr const char* kInvalidPortText = "Invalid multicast port";
inline constexpr const char* kInvalidPacketSizeText = "Invalid packet size";
inline constexpr const char* kPacketSizeRangeText = "Packet size should be between 160 and 800";
inline constexpr const char* kUpdatedText = "Updated settings";
inline constexpr const char* kUpdateNotConnectedText =
    "Settings not updated: not connected to Quillmark Background Music Service";
inline constexpr const char* kUpdateNoReplyText =
    "Settings not updated: no valid reply from Quillmark Background Music Service";
inline constexpr const char* kToggleNotConnectedText =
    "Streaming not changed: not connected to Quillmark Background Music Service";
inline constexpr const char* kToggleNoReplyText =
    "Streaming not changed: no valid reply from Quillmark Background Music Service";
// Followed by the reason the reply did not come.
inline constexpr const char* kErrorReceivingText = "Error receiving response: ";
// kErrorReplyText + code + kErrorReplySeparator + message, from a service's error status.
inline constexpr const char* kErrorReplyText = "Error: ";
inline constexpr const char* kErrorReplySeparator = " - ";
// Between the text of a box and the reason that follows it.
inline constexpr const char* kReasonSeparator = ": ";
// Followed by the help file's path.
inline constexpr const char* kNoHelpFileText = "Unable to find help file: ";

// Titles of the message boxes.
inline constexpr const char* kWarningTitle = "Warning";
inline constexpr const char* kInformationTitle = "Information";

// ---- Help ------------------------------------------------------------------------------------

// The help file, beside the program.
inline constexpr const char* kHelpFileName = "zenthra.html";
inline constexpr const char* kHelpWindowTitle = "Quillmark Background Music Service Help";

// ---- About box -------------------------------------------------------------------------------

inline constexpr const char* kAboutTitle = "About";
inline constexpr const char* kAboutProductText = "Quillmark Background Music Service";
inline constexpr const char* kAboutVersionText = "Version 1.20";
inline constexpr const char* kAboutBuildText = "Build 2a";
inline constexpr const char* kAboutOkText = "OK";
