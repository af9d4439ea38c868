// The configuration program's window and control client against a scripted control server.
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSlider>
#include <QStatusBar>
#include <QTextBrowser>
#include <QCheckBox>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/settings.h"
#include "config/about_box.h"
#include "config/control_client.h"
#include "config/help_window.h"
#include "config/message_box.h"
#include "config/main_window.h"
#include "loop_clock.h"
#include "scripted_server.h"

namespace {

using Answer = ScriptedServer::Answer;

// Nothing listens on this port in the test's network namespace.
constexpr unsigned short kUnusedPort = 1;

// A REPLY with the given attribute values, named as the service names them (a 12th is DEVICENAME).
std::string MakeConfigReply(const std::vector<std::string>& values, const std::string& root = "VXAPPSERVER") {
  // The attribute names in the order the service writes them: value i of the list gets names[i],
  // and any value past the twelfth is written as EXTRA. With the eleven default values the reply
  // carries no DEVICENAME; pushing a twelfth value adds one.
  static const char* names[] = {"OSTATUS", "MULTICASTIP", "MULTICASTPORT", "INTERFACEIP", "TTL",
                                "AUDIOFILTER", "PACKETSIZE", "STREAMACTIVE", "AUDIOINPUT",
                                "AMPLIFICATION", "AUDIOFORMAT", "DEVICENAME"};
  // The REPLY element is built self-closing, so it is the first "/>" in the finished line; the
  // stream-state tests rely on that when they splice STREAMSTATE in.
  std::string result = "<REPLY";
  // Values are written unescaped, so a test value holding a quote or "<" would change the XML
  // rather than the attribute.
  for (std::size_t i = 0; i < values.size(); ++i)
    result += std::string(" ") + (i < 12 ? names[i] : "EXTRA") + "=\"" + values[i] + "\"";
  result += "/>";
  // Wraps the REPLY in the same envelope the scripted server uses for every command, here with
  // GETCONFIGSETTINGS as the command name.
  std::string line = ScriptedServer::Reply("GETCONFIGSETTINGS", result);
  // Only a root other than VXAPPSERVER needs work. The two replacements assume the new name has
  // the same eleven characters, as "VXAppServer" does.
  if (root != "VXAPPSERVER") {
    // Offset 1 skips the "<" of the opening tag, and 11 is the length of VXAPPSERVER.
    line.replace(1, 11, root);
    // The closing tag "</VXAPPSERVER>" ends the line, so its name starts 12 characters before the
    // end and runs for 11. Because the offset is counted from the end, the first replacement
    // cannot shift it.
    line.replace(line.size() - 12, 11, root);
  }
  return line;
}

// Eleven values indexed as the tests use them: 1 multicast IP, 2 port, 3 interface, 4 TTL, 5
// filter, 6 packet size, 7 stream active, 8 audio input, 9 amplification, 10 format. With no
// twelfth value there is no DEVICENAME.
std::vector<std::string> DefaultReplyValues() {
  return {"O", "224.10.1.1", "9876", "192.168.2.255", "128", "NONE", "160", "False", "", "100", "0"};
}

// Answers every known command with success and the configuration with the defaults.
Answer AnswerSuccess(const std::string& request) {
  // The command name is taken from the request itself, so each reply names the command it answers,
  // and ReadServerReply accepts it for that command.
  const std::string command = ScriptedServer::CommandOf(request);
  // Only the configuration read gets a REPLY with values; every other command gets the plain "0"
  // status.
  if (command == "GETCONFIGSETTINGS") return {MakeConfigReply(DefaultReplyValues())};
  return {ScriptedServer::Reply(command, ScriptedServer::kSuccess)};
}

// A script that refuses every command with the -1001 "Invalid settings" error, including
// GETCONFIGSETTINGS. The tests that use it therefore fill settings_ with ReadConfigReply directly.
Answer AnswerInvalid(const std::string& request) {
  return {ScriptedServer::Reply(ScriptedServer::CommandOf(request), ScriptedServer::kInvalidSettings)};
}

// Attributes of the PARAMETERS element of a request line, in order.
std::vector<std::pair<std::string, std::string>> Parameters(const std::string& request) {
  // A fresh document per call, so nothing from an earlier request leaks into this one.
  pugi::xml_document doc;
  std::vector<std::pair<std::string, std::string>> result;
  // A line pugixml cannot parse gives an empty list, and comparisons against the expected pairs
  // then fail visibly.
  if (!doc.load_string(request.c_str())) return result;
  // pugixml returns an empty node for a missing PARAMETERS child, and its attribute range is then
  // empty. A request with no parameters therefore also yields an empty list.
  for (pugi::xml_attribute a : doc.document_element().child("PARAMETERS").attributes())
    result.emplace_back(a.name(), a.value());
  return result;
}

// The machine's own device list as the window's device source sees it. The window puts "Default
// Recording Device" before these two, so the list has three entries and the monitor device sits at
// index 2.
std::vector<std::string> FakeDevices() { return {"Tolvane Test 8k", "Monitor of Tolvane Test 8k"}; }

// The service's settings behind a scripted server: GETCONFIGSETTINGS answers config,
// GETSETTINGS lists settings, SETSETTINGS checks every value with the settings table and
// applies them all or names the first it refuses, as the service does. An answer set here
// replaces the service's for its command. Shared by the server's thread and the test.
struct SettingsService {
  // Guards every member below. The scripted server's thread reads and writes them while the test
  // thread changes them between steps.
  std::mutex lock;
  // The eleven GETCONFIGSETTINGS values. A test may change one, e.g. index 10 for the format or
  // index 2 for the port, and the next configuration read reports it.
  std::vector<std::string> config = DefaultReplyValues();
  // The settings table that GETSETTINGS lists and SETSETTINGS changes. Its Channels value is what
  // the window's Stereo box is compared with.
  ServiceSettings settings = DefaultSettings();
  // When set, returned as it stands for UPDATESETTINGS; when empty, UPDATESETTINGS falls through
  // to the plain success.
  std::optional<Answer> updateAnswer;
  // When set, returned for SETSETTINGS instead of checking and applying the request.
  std::optional<Answer> setAnswer;

  // Read under the lock because the server thread may be applying a SETSETTINGS at the same
  // moment.
  std::int32_t Channels() {
    std::lock_guard<std::mutex> hold(lock);
    return settings.Channels;
  }
  // Changes the count under the lock, as another program changing the service's settings would;
  // the window sees it at its next check.
  void SetChannels(std::int32_t channels) {
    std::lock_guard<std::mutex> hold(lock);
    settings.Channels = channels;
  }
};

// The script captures the shared pointer, so the service state lives as long as any copy of the
// script the server still holds. It also outlives the test's own handle, in whichever order they
// are released.
ScriptedServer::Script Serve(std::shared_ptr<SettingsService> service) {
  // Runs on the server's thread once per request line longer than five characters.
  return [service](const std::string& request) -> Answer {
    const std::string command = ScriptedServer::CommandOf(request);
    // Held for the whole answer, so a reply reflects one consistent state even while the test
    // changes the state.
    std::lock_guard<std::mutex> hold(service->lock);
    if (command == "GETCONFIGSETTINGS") return {MakeConfigReply(service->config)};
    // GETSETTINGS lists the whole table with BuildSettingsReply, so the window reads its channel
    // count from the Main.Channels row.
    if (command == "GETSETTINGS") return {ScriptedServer::Reply(command, BuildSettingsReply(service->settings))};
    // An UPDATESETTINGS override only applies when the test set one; otherwise the plain success
    // follows on the next line.
    if (command == "UPDATESETTINGS" && service->updateAnswer) return *service->updateAnswer;
    // Every command that is not SETSETTINGS ends here with AnswerSuccess, including UPDATESETTINGS
    // without an override and TOGGLESTREAMING.
    if (command != "SETSETTINGS") return AnswerSuccess(request);
    // A preset SETSETTINGS answer skips the check, and the table stays as it is.
    if (service->setAnswer) return *service->setAnswer;
    pugi::xml_document doc;
    doc.load_string(request.c_str());
    // Changes go into a copy first. A refusal of any row leaves the table untouched, while success
    // stores every row at once.
    ServiceSettings wanted = service->settings;
    // Each SETTING child names one row by SECTION and KEY with its new VALUE. For example, Main,
    // Channels, 1 asks for mono.
    for (pugi::xml_node n : doc.document_element().child("PARAMETERS").children("SETTING")) {
      const std::string section = n.attribute("SECTION").value();
      const std::string key = n.attribute("KEY").value();
      // FindSettingRow yields null for a section and key pair the table does not hold.
      const SettingRow* row = FindSettingRow(section, key);
      // An unknown row, or a value SetFromFileText does not accept (it returns a non-empty text),
      // ends the request. The reply names that row as section.key, e.g. "Main.Channels".
      if (row == nullptr || !SetFromFileText(*row, n.attribute("VALUE").value(), wanted).empty())
        return {ScriptedServer::Reply(command, BuildRefusedKeyStatus(section + "." + key))};
    }
    // Reached only when every SETTING row was accepted.
    service->settings = wanted;
    // The answer to a successful SETSETTINGS is the whole new table, in the same form as a
    // GETSETTINGS reply.
    return {ScriptedServer::Reply(command, BuildSettingsReply(wanted))};
  };
}

// The commands of the request lines, in the order the server got them.
std::vector<std::string> Commands(ScriptedServer& server) {
  // The server's request list already drops the welcome echo and any line of five characters or
  // fewer, such as the empty line after each request.
  std::vector<std::string> result;
  // A line without a VXCOMMAND element becomes an empty string, so the count of entries still
  // equals the count of requests.
  for (const auto& line : server.Requests()) result.push_back(ScriptedServer::CommandOf(line));
  return result;
}

}  // namespace

// The test fixture. QtTest runs init before and cleanup after every test slot and every data row.
// Each test builds its own scripted server and control client through Connect or Window, and
// boxes_ gathers every message box through the hook set in init, so no modal dialog stops the run.
class TestConfig : public QObject {
  Q_OBJECT

  std::vector<MessageBoxCall> boxes_;
  // Replaced by each test that needs a service; cleanup resets it after the client so the client
  // closes its side first.
  std::unique_ptr<ScriptedServer> server_;
  // The client every window of the test uses; Window makes an unconnected one when the test did
  // not connect.
  std::unique_ptr<ControlClient> client_;
  // The window's settings copy before the window exists; the window takes it at its start.
  ServiceSettings settings_;

  // Starts the scripted server and connects the program's client to it (welcome line read).
  void Connect(ScriptedServer::Script script = AnswerSuccess) {
    // The server starts on an ephemeral loopback port before the client is made, since the client
    // needs that port.
    server_ = std::make_unique<ScriptedServer>(std::move(script));
    client_ = std::make_unique<ControlClient>("localhost", server_->Port());
    // WaitForResult hands Open a completion callback and returns the LineResult it receives, so
    // the welcome line has been read once this returns.
    const LineResult opened =
        WaitForResult([&](ControlClient::Done done) { client_->Open(nullptr, std::move(done)); });
    // A failed check here returns from Connect only; the calling test goes on, and its own checks
    // then fail against a client that is not connected.
    QVERIFY(opened.reached && opened.ok);
    // WelcomeText holds the welcome line the client read, which must equal the server's greeting
    // exactly.
    QCOMPARE(WelcomeText, std::string(ScriptedServer::kWelcome));
  }

  // Waits until what the window started has come to its end (each wait has a deadline).
  static void Settle(MainWindow& form) { QTRY_VERIFY_WITH_TIMEOUT(!form.Busy(), 30000); }

  // A window on the test's client (one that was never connected when the test made none),
  // starting from settings_; programFolder: where it looks for the help file.
  std::unique_ptr<MainWindow> Window(const std::string& preferred = {},
                                     const std::string& programFolder = TOLVANE_CONFIG_SOURCE_DIR "/") {
    // Port 1 has no listener in the test's network namespace, so such a window starts "Not
    // Connected" and any request it makes fails at once.
    if (!client_) client_ = std::make_unique<ControlClient>("localhost", kUnusedPort);
    // The window starts from settings_ as it stands now. Tests therefore read a configuration into
    // settings_ before calling Window, and later changes to settings_ do not reach an existing
    // window.
    auto form = std::make_unique<MainWindow>(*client_, programFolder, settings_, preferred, FakeDevices);
    // Timed checks are stopped so that only the test decides when the window checks its
    // connection, by calling CheckConnection.
    form->StopConnectionChecks();
    // A fixed place on the screen so the window's frame, which message boxes and the about box are
    // placed by, is predictable.
    form->move(40, 30);
    form->show();
    return form;
  }

  // The request lines the server got, after the welcome and the configuration.
  std::vector<std::string> Requests(const std::string& command) {
    // Only lines longer than five characters reach here, and of those only the ones whose
    // VXCOMMAND names the given command.
    std::vector<std::string> result;
    for (const auto& line : server_->Requests())
      if (ScriptedServer::CommandOf(line) == command) result.push_back(line);
    return result;
  }

  // A window showing the service's configuration with the given AUDIOFORMAT, and its channel
  // count as the service's settings table gives it, as at the program's start.
  std::unique_ptr<MainWindow> WindowOnService(const char* format) {
    // Starts from the defaults and changes only the format, e.g. "6" for L16 or "7" for L24.
    auto v = DefaultReplyValues();
    v[10] = format;
    // Fills settings_ as if the service had answered, without a request on the wire. Only the
    // later channel-count read reaches the server.
    ReadConfigReply(MakeConfigReply(v), settings_);
    auto form = Window();
    // Called after the window exists: GetServiceChannels sends GETSETTINGS and the window shows
    // the count it reads, or none when the service lists no settings.
    form->ShowServiceChannels(GetServiceChannels(*client_));
    return form;
  }

  // Presses Update and waits for its end: the message boxes it showed.
  std::vector<std::string> Update(MainWindow& form) {
    // Cleared before the click, so the returned texts are only the boxes this Update produced.
    boxes_.clear();
    form.SendUpdate();
    // Waits until the window is no longer busy, at most 30 seconds, so every box of the Update has
    // been recorded.
    Settle(form);
    return BoxTexts();
  }

  // Only the texts, in the order the boxes were shown, so a test can compare the whole sequence
  // with one vector.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : boxes_) texts.push_back(b.text);
    return texts;
  }

private slots:
  // A fresh settings copy per test and per data row, since several tests read replies into
  // settings_ and windows start from it.
  void init() {
    settings_ = ServiceSettings{};
    boxes_.clear();
    // Every message box the program shows is recorded here instead of being shown. realMessageBox
    // clears the hook to see a real one.
    SetMessageBoxHook([this](const MessageBoxCall& call) { boxes_.push_back(call); });
  }
  void cleanup() {
    // Client first, so its connection closes while the server's thread still runs, before the
    // server stops and joins it.
    client_.reset();
    server_.reset();
    // Removes the hook that captures this fixture, so no box can reach it after the test.
    SetMessageBoxHook({});
  }

  // --- control client -------------------------------------------------------------------

  void configReply_data() {
    // The raw reply line and whether ReadConfigReply recognises it, then the settings values
    // expected afterwards.
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("recognised");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("ttl");
    QTest::addColumn<int>("filter");
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("amplification");
    QTest::addColumn<int>("format");
    // Each row builds its line with MakeConfigReply from the value list, optionally under another
    // root name.
    auto row = [](const char* name, std::vector<std::string> v, bool recognised, int port, int ttl, int filter,
                  int packet, bool active, int amp, int format, const std::string& root = "VXAPPSERVER") {
      QTest::newRow(name) << QString::fromStdString(MakeConfigReply(v, root)) << recognised << port << ttl << filter
                          << packet << active << amp << format;
    };
    // The default values: port 9876, TTL 128, no filter, packet size 160, inactive, amplification
    // 100, format 0.
    auto v = DefaultReplyValues();
    row("defaults", v, true, 9876, 128, afNone, 160, false, 100, 0);
    // A port that is not a number reads as 0, while an unreadable TTL keeps the copy's 128.
    auto w = v; w[2] = "abc"; w[4] = "x";
    row("port and ttl not numbers", w, true, 0, 128, afNone, 160, false, 100, 0);
    // Lower-case "band" is expected as afNoise, not afBand, and "TRUE" as active. Format 260 keeps
    // its low 8 bits: 260 is 256 + 4, so the format becomes 4.
    w = v; w[4] = "16"; w[5] = "band"; w[7] = "TRUE"; w[10] = "260";
    row("lower-case band, format low 8 bits", w, true, 9876, 16, afNoise, 160, true, 100, 4);
    // Integer spellings the reader accepts: " -1" with a leading space gives port -1, "$20" is
    // read as hexadecimal so amplification becomes 32, and "1" means active.
    w = v; w[5] = "BAND"; w[7] = "1"; w[2] = " -1"; w[9] = "$20";
    row("integer spellings", w, true, -1, 128, afBand, 160, true, 32, 0);
    // The packet size, active flag, amplification and format cannot be converted and keep the
    // copy's values. The copy starts from ServiceSettings{}, so the packet size stays 0, while
    // port and the rest come from the reply.
    w = v; w[6] = "big"; w[7] = "maybe"; w[9] = ""; w[10] = "mp3";
    row("unconvertible values keep the copy", w, true, 9876, 128, afNone, 0, false, 100, 0);
    // Root names are compared with case: "VXAppServer" is not recognised and nothing is read, so
    // every value stays at ServiceSettings{}.
    row("root name in other case", v, false, 0, 0, afNone, 0, false, 100, 0, "VXAppServer");
    w = v; w.resize(9);
    // Nine or ten attributes are not enough. Every unrecognised row expects the untouched
    // ServiceSettings{} values: port 0, TTL 0, no filter, packet 0, inactive, amplification 100,
    // format 0.
    row("nine attributes", w, false, 0, 0, afNone, 0, false, 100, 0);
    w = v; w.resize(10);
    row("ten attributes (format missing)", w, false, 0, 0, afNone, 0, false, 100, 0);
    // Only the object name differs, in lower case, which is enough for the reply not to be
    // recognised.
    QTest::newRow("object not MAIN") << QString::fromStdString([&] {
      std::string line = MakeConfigReply(v);
      line.replace(line.find("\"MAIN\""), 6, "\"main\"");
      return line;
    }()) << false << 0 << 0 << int(afNone) << 0 << false << 100 << 0;
    // An empty line and a cut-off line are both refused without touching the copy.
    QTest::newRow("empty") << QString() << false << 0 << 0 << int(afNone) << 0 << false << 100 << 0;
    QTest::newRow("not xml") << QStringLiteral("<VXAPPSERVER><VXOBJECT") << false << 0 << 0 << int(afNone) << 0
                             << false << 100 << 0;
    // An envelope with its object and command but no REPLY element.
    QTest::newRow("two children") << QStringLiteral(
        "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"/></VXAPPSERVER>")
                                  << false << 0 << 0 << int(afNone) << 0 << false << 100 << 0;
    // A well-formed reply to another command is not a configuration reply.
    QTest::newRow("other command") << QString::fromStdString(ScriptedServer::Reply("UPDATESETTINGS", ScriptedServer::kSuccess))
                                   << false << 0 << 0 << int(afNone) << 0 << false << 100 << 0;
  }
  void configReply() {
    QFETCH(QString, line);
    QFETCH(bool, recognised);
    // settings_ is fresh for every row because init runs before each one, so the expected values
    // never depend on an earlier row.
    const ConfigReply r = ReadConfigReply(line.toStdString(), settings_);
    QCOMPARE(r.recognised, recognised);
    QTEST(int(settings_.MulticastPort), "port");
    QTEST(int(settings_.TTL), "ttl");
    QTEST(int(settings_.AudioFilter), "filter");
    QTEST(int(settings_.PacketSize), "packetSize");
    QTEST(settings_.StreamActive, "active");
    QTEST(int(settings_.Amplification), "amplification");
    QTEST(int(settings_.AudioFormat), "format");
    // No row here has a twelfth attribute, so the device name is the default recording device in
    // every row, recognised or not.
    QCOMPARE(settings_.DeviceName, std::string(kDefaultRecordingDevice));
    QCOMPARE(r.hasDeviceName, false);
  }

  // Checks that DEVICENAME, when present, wins over AUDIOINPUT for the device the window starts
  // at.
  void configReplyDeviceName() {
    auto v = DefaultReplyValues();
    v[8] = "Line In";
    // The twelfth value is written as DEVICENAME.
    v.push_back("Mic");
    const ConfigReply r = ReadConfigReply(MakeConfigReply(v), settings_);
    QVERIFY(r.recognised && r.hasDeviceName);
    QCOMPARE(settings_.DeviceName, std::string("Mic"));
    QCOMPARE(ConfiguredAudioInput(r, settings_), std::string("Mic"));
    // Without DEVICENAME, hasDeviceName is false and ConfiguredAudioInput answers with the
    // AUDIOINPUT value.
    v.pop_back();
    const ConfigReply withoutName = ReadConfigReply(MakeConfigReply(v), settings_);
    QCOMPARE(ConfiguredAudioInput(withoutName, settings_), std::string("Line In"));
  }

  // The configuration read sends one fixed request line, and nothing else reaches the server.
  void getConfigSettingsSendsFixedLine() {
    Connect();
    QVERIFY(GetConfigSettings(*client_, settings_).recognised);
    QCOMPARE(server_->Requests(), std::vector<std::string>{kConfigRequest});
    QCOMPARE(settings_.MulticastIP, std::string("224.10.1.1"));
  }

  // The expectations show what StripToRootElement keeps: text from a VXAPPCLIENT root onward, with
  // the XML declaration dropped.
  void stripToRootElement() {
    QCOMPARE(StripToRootElement("<?xml version=\"1.0\"?>\n<VXAPPCLIENT><A/></VXAPPCLIENT>\n"),
             std::string("<VXAPPCLIENT><A/></VXAPPCLIENT>\n"));
    // A line whose root is VXAPPSERVER gives an empty result.
    QCOMPARE(StripToRootElement("<VXAPPSERVER/>"), std::string());
    // Text with no opening "<" is returned unchanged.
    QCOMPARE(StripToRootElement("VXAPPCLIENT>"), std::string("VXAPPCLIENT>"));
    // An unterminated root of 200,012 characters is cut to 100,000.
    QCOMPARE(StripToRootElement("<" + std::string("VXAPPCLIENT") + std::string(200000, 'a')).size(),
             std::size_t(100000));
  }

  // Checks the exact bytes the client writes for a request built by NewClientRequest with one
  // PARAMETERS attribute.
  void newClientRequestOnTheWire() {
    Connect();
    auto request = NewClientRequest("MAIN", "TOGGLESTREAMING");
    // PARAMETERS is appended after VXOBJECTCOUNT and VXCOMMAND, so it is the third child on the
    // wire.
    request->document_element().append_child("PARAMETERS").append_attribute("STREAMACTIVE").set_value("True");
    std::string reply;
    // Sends the document's text and fills reply with the service's answer line.
    SendRequest(*client_, RequestText(*request), reply);
    QVERIFY(ReadServerReply(reply, "TOGGLESTREAMING").recognised);
    // Two lines: the request and the empty line its trailing line feed makes. Waiting for both
    // avoids reading the list before the server thread has them.
    QVERIFY(server_->WaitForLines(2));
    // One request line, then the empty line its trailing line feed makes.
    QCOMPARE(server_->Lines(),
             (std::vector<std::string>{"<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"TOGGLESTREAMING\"/>"
                                       "<PARAMETERS STREAMACTIVE=\"True\"/></VXAPPCLIENT>",
                                       ""}));
  }

  // Compares the whole UPDATESETTINGS line, so any change to attribute order, escaping or element
  // names shows here.
  void updateRequestOnTheWire() {
    // The line the window has always sent: its document writer's form (escapes included; ">"
    // stays as it is), the eleven attributes in their order, then the empty line the writer's
    // trailing line feed makes.
    Connect();
    // The window starts from the service's defaults, so only the three fields changed below differ
    // from them.
    QVERIFY(GetConfigSettings(*client_, settings_).recognised);
    // A device name with both quote kinds, an ampersand and angle brackets, to show how each is
    // escaped on the wire.
    auto form = Window("Mic 'A' & <B> \"C\"");
    form->Controls().multicastPortEdit->setText("5004");
    // Amplification 70 goes out as AMPLIFICATION="70".
    form->Controls().amplificationSlider->setValue(70);
    // The MP3 button goes out as AUDIOFORMAT="4".
    form->Controls().mp3Button->setChecked(true);
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Updated settings"});
    const std::vector<std::string> lines = server_->Lines();
    const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return ScriptedServer::CommandOf(line) == "UPDATESETTINGS";
    });
    // The UPDATESETTINGS line and the line after it must both have arrived before they are
    // compared.
    QVERIFY(at != lines.end() && at + 1 != lines.end());
    // The device name goes out twice, as AUDIOINPUT and DEVICENAME. Ampersand, "<" and double
    // quote are escaped; the apostrophe and ">" stay as they are.
    QCOMPARE(*at, std::string("<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"UPDATESETTINGS\"/>"
                              "<PARAMETERS MULTICASTIP=\"224.10.1.1\" MULTICASTPORT=\"5004\" "
                              "INTERFACEIP=\"192.168.2.255\" TTL=\"128\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"160\" "
                              "STREAMACTIVE=\"False\" AUDIOINPUT=\"Mic 'A' &amp; &lt;B> &quot;C&quot;\" "
                              "AMPLIFICATION=\"70\" AUDIOFORMAT=\"4\" "
                              "DEVICENAME=\"Mic 'A' &amp; &lt;B> &quot;C&quot;\"/></VXAPPCLIENT>"));
    // The writer's trailing line feed makes an empty second line.
    QCOMPARE(*(at + 1), std::string());
  }

  // Music formats 6, 7 and 8 map to L16, L24 and Opus, both when read and when sent.
  void musicFormatButtonsShowAndSendTheirFormat() {
    // Each music format: the reply's value checks its button, and the checked button goes out
    // as that value.
    struct Case {
      const char* value;
      // A pointer to the MainWindowControls member, so one loop can check a different button for
      // each format.
      QRadioButton* MainWindowControls::*button;
    };
    // Each round reads the format into settings_ and opens a new window, which takes it from
    // settings_ at its start.
    for (const Case& c : {Case{"6", &MainWindowControls::l16Button}, Case{"7", &MainWindowControls::l24Button},
                          Case{"8", &MainWindowControls::opusButton}}) {
      auto v = DefaultReplyValues();
      v[10] = c.value;
      QVERIFY(ReadConfigReply(MakeConfigReply(v), settings_).recognised);
      auto shown = Window();
      // The reply's format checks its button, and the G.711 button, checked for format 0, must not
      // be.
      QVERIFY2((shown->Controls().*c.button)->isChecked(), c.value);
      QVERIFY(!shown->Controls().g711uButton->isChecked());
    }
    // The sending half needs a server that answers the Updates.
    Connect();
    QVERIFY(GetConfigSettings(*client_, settings_).recognised);
    for (const Case& c : {Case{"6", &MainWindowControls::l16Button}, Case{"7", &MainWindowControls::l24Button},
                          Case{"8", &MainWindowControls::opusButton}}) {
      // A new window per format, on the one connected client.
      auto form = Window();
      (form->Controls().*c.button)->setChecked(true);
      form->SendUpdate();
      Settle(*form);
      const std::vector<std::string> lines = server_->Lines();
      // The server's lines accumulate over the rounds, so the search runs from the end to find
      // this round's Update.
      const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
        return ScriptedServer::CommandOf(line) == "UPDATESETTINGS";
      });
      QVERIFY(last != lines.rend());
      // The checked button must go out as its own AUDIOFORMAT value.
      QVERIFY2(last->find(std::string("AUDIOFORMAT=\"") + c.value + "\"") != std::string::npos, last->c_str());
    }
  }

  // The server answers every request with a line holding a character reference, a UTF-8 character
  // and a byte that is not valid UTF-8.
  void nonAsciiGoesOutAsCharacterReferences() {
    Connect([](const std::string&) { return Answer{"<A B=\"&#228;\xC3\xB6\x80\"/>"}; });
    std::string reply;
    // UTF-8 input with a two-byte character and a four-byte one.
    SendRequest(*client_, "<VXAPPCLIENT DEVICE=\"M\xC3\xA4x \xF0\x9F\x98\x80\"/>", reply);
    // Each non-ASCII character goes out as a decimal character reference of its code point; the
    // four-byte one becomes &#128512;.
    QCOMPARE(server_->Lines().at(0), std::string("<VXAPPCLIENT DEVICE=\"M&#228;x &#128512;\"/>"));
    // UTF-8 comes back as it is (the reference is the XML reader's to resolve); a byte that is
    // not part of UTF-8 as U+FFFD.
    QCOMPARE(reply, std::string("<A B=\"&#228;\xC3\xB6\xEF\xBF\xBD\"/>"));
  }

  // A reply is the service's, not a stranger's: lines of up to 1 MiB are read whole (a list of
  // hundreds of long device names), a longer one is a read error.
  void replyLinesUpToOneMebibyteAreReadWhole() {
    // Five hundred names of about 415 bytes each, each ending in a two-byte UTF-8 character, so
    // the list line is far longer than one read chunk.
    const std::string names = [] {
      std::vector<std::string> list;
      for (int i = 0; i < 500; ++i) list.push_back("Monitor of " + std::to_string(i) + std::string(400, 'x') + "\xC3\xB6");
      return BuildReply("MAIN", kCmdListAudioDevices, BuildDeviceListReply(list));
    }();
    // More than ten 16 KiB chunks, so the reader must join many reads into one line.
    QVERIFY(names.size() > 16384 * 10);
    // Every request is answered with the device list, whatever it asks.
    Connect([&](const std::string&) { return Answer{names}; });
    const auto devices = GetServiceAudioDevices(*client_);
    QVERIFY(devices.has_value());
    // All 500 names arrive, and the last one is whole, UTF-8 ending included.
    QCOMPARE(devices->size(), std::size_t(500));
    QCOMPARE(devices->back(), "Monitor of 499" + std::string(400, 'x') + "\xC3\xB6");
    QVERIFY(boxes_.empty());

    // A line of kMaxReplyLineLength 'y' characters plus its XML is longer than the limit.
    Connect([](const std::string&) { return Answer{"<A B=\"" + std::string(kMaxReplyLineLength, 'y') + "\"/>"}; });
    // "before" shows whether the reply was written to: a failed read leaves it untouched.
    std::string reply = "before";
    SendRequest(*client_, "<VXAPPCLIENT>one</VXAPPCLIENT>", reply);
    QCOMPARE(reply, std::string("before"));
    // A too-long line gives exactly one box, starting "Error receiving response: ".
    QCOMPARE(boxes_.size(), std::size_t(1));
    QVERIFY(boxes_[0].text.rfind("Error receiving response: ", 0) == 0);
  }

  // The server takes the first request and closes without replying.
  void readFailureClosesAndLaterRequestsSendNothing() {
    Connect([](const std::string&) { return Answer{std::nullopt, true}; });
    std::string reply = "before";
    SendRequest(*client_, "<VXAPPCLIENT>one</VXAPPCLIENT>", reply);
    QCOMPARE(reply, std::string("before"));
    QCOMPARE(boxes_.size(), std::size_t(1));
    QVERIFY(boxes_[0].text.rfind("Error receiving response: ", 0) == 0);
    // This read error box has no position, so it is not placed by a window.
    QVERIFY(!boxes_[0].position);
    // After the failed read the client counts itself disconnected.
    QVERIFY(!client_->Connected());
    // The second request is not sent and shows no second box: the server still has one request and
    // there is still one box.
    SendRequest(*client_, "<VXAPPCLIENT>two</VXAPPCLIENT>", reply);
    QCOMPARE(server_->Requests().size(), std::size_t(1));
    QCOMPARE(boxes_.size(), std::size_t(1));
  }

  // Only an OSTATUS of exactly "E" shows a box; lower-case "e" and "0" show nothing.
  void showErrorReplyOnlyForE() {
    ShowErrorReply("e", "-1", "x", 1, 2);
    ShowErrorReply("0", "-1", "x", 1, 2);
    QVERIFY(boxes_.empty());
    ShowErrorReply("E", "-1002", "WARNING: Unable to update settings", 11, 22);
    // The text joins code and message as "Error: <code> - <message>", placed at the given point.
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Error: -1002 - WARNING: Unable to update settings"});
    QCOMPARE(*boxes_[0].position, QPoint(11, 22));
  }

  // A STATUS element with fewer attributes than an error status needs makes the reply
  // unrecognised.
  void statusReplyWithTooFewAttributes() {
    // An error status without code and message is not read past its end.
    const std::string line = ScriptedServer::Reply("UPDATESETTINGS", "<STATUS OSTATUS=\"E\"/>");
    QVERIFY(!ReadServerReply(line, "UPDATESETTINGS").recognised);
    QVERIFY(!ReadServerReply(ScriptedServer::Reply("UPDATESETTINGS", "<STATUS/>"), "UPDATESETTINGS").recognised);
    // The plain success status, with one attribute, is recognised.
    QVERIFY(ReadServerReply(ScriptedServer::Reply("UPDATESETTINGS", ScriptedServer::kSuccess), "UPDATESETTINGS").recognised);
  }

  // With the hook cleared, ShowMessageBox opens a real modal box. A timer finds it as the active
  // modal widget, records what it shows and presses OK, so the call returns.
  void realMessageBox() {
    SetMessageBoxHook({});
    QString text;
    QPoint position;
    bool warningIcon = false;
    QTimer answer;
    // The timer fires every 10 ms until a QMessageBox is active; it stops itself after the first
    // one.
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      answer.stop();
      text = box->text();
      position = box->pos();
      warningIcon = box->icon() == QMessageBox::Warning;
      box->button(QMessageBox::Ok)->click();
    });
    answer.start(10);
    // ShowMessageBox blocks until the box is closed, so the values are filled when it returns.
    ShowMessageBox(MessageIcon::Warning, "first line\rsecond line", QPoint(33, 44));
    // A carriage return in the text becomes a line feed in the box.
    QCOMPARE(text, QStringLiteral("first line\nsecond line"));
    QCOMPARE(position, QPoint(33, 44));
    QVERIFY(warningIcon);
  }

  // --- main window ------------------------------------------------------------------------

  void windowFilledFromConfiguration() {
    // Values that all differ from the defaults, so each field can be traced to its reply value.
    auto v = DefaultReplyValues();
    // TTL 16 is not one of the list's entries (1, 32, 64, 128, 255), which is why the TTL list
    // shows no selection below.
    v[1] = "239.1.2.3"; v[2] = "5004"; v[3] = "10.0.0.255"; v[4] = "16"; v[6] = "480"; v[7] = "True";
    // Format 4 checks the MP3 button.
    v[9] = "150"; v[10] = "4";
    QVERIFY(ReadConfigReply(MakeConfigReply(v), settings_).recognised);
    auto form = Window();
    QCOMPARE(form->windowTitle(), QStringLiteral("Quillmark Background Music Service"));
    QCOMPARE(form->Controls().multicastAddressEdit->text(), QStringLiteral("239.1.2.3"));
    QCOMPARE(form->Controls().multicastPortEdit->text(), QStringLiteral("5004"));
    QCOMPARE(form->Controls().interfaceAddressEdit->text(), QStringLiteral("10.0.0.255"));
    // A TTL outside the list leaves the list with no current entry.
    QCOMPARE(form->Controls().ttlList->currentIndex(), -1);
    QCOMPARE(form->Controls().packetSizeEdit->text(), QStringLiteral("480"));
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Active"));
    // Green for an active stream; red (128, 0, 0) marks inactive.
    QCOMPARE(form->Controls().streamStatusLabel->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    QCOMPARE(form->Controls().amplificationSlider->value(), 150);
    QVERIFY(form->Controls().mp3Button->isChecked());
    // Three entries: the default recording device first, then the two devices the window's source
    // gives.
    QCOMPARE(form->Controls().audioInputList->count(), 3);
    QCOMPARE(form->Controls().audioInputList->itemText(0), QStringLiteral("Default Recording Device"));
    QCOMPARE(form->Controls().audioInputList->itemText(1), QStringLiteral("Tolvane Test 8k"));
    // No device was preferred, so the default recording device is selected.
    QCOMPARE(form->Controls().audioInputList->currentIndex(), 0);
    // The window's client was never connected.
    QCOMPARE(form->Controls().connectionText->text(), QStringLiteral("WARNING: Not Connected To Server"));
  }

  // Nothing was read into settings_, so the window shows ServiceSettings{} values.
  void windowInitialValues() {
    // Nothing recognised: the window shows the settings copy's initial values.
    auto form = Window();
    QCOMPARE(form->Controls().multicastAddressEdit->text(), QString());
    // Port 0 is shown as "0"; the multicast address is empty.
    QCOMPARE(form->Controls().multicastPortEdit->text(), QStringLiteral("0"));
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Inactive. Click here to Enable Streaming"));
    QCOMPARE(form->Controls().streamStatusLabel->palette().color(QPalette::WindowText), QColor(128, 0, 0));
    // Format 0 checks the G.711 button.
    QVERIFY(form->Controls().g711uButton->isChecked());
    QCOMPARE(form->Controls().amplificationSlider->value(), 100);
    QStringList ttl;
    for (int i = 0; i < form->Controls().ttlList->count(); ++i) ttl << form->Controls().ttlList->itemText(i);
    QCOMPARE(ttl, (QStringList{"1", "32", "64", "128", "255"}));
  }

  void audioInputStartsAtConfiguredDevice_data() {
    QTest::addColumn<QString>("preferred");
    QTest::addColumn<int>("index");
    // No preferred device selects index 0, the default recording device.
    QTest::newRow("none") << QString() << 0;
    // The second machine device sits at index 2, after the default entry and the first device.
    QTest::newRow("known") << QStringLiteral("Monitor of Tolvane Test 8k") << 2;
    // A device the list does not hold is kept as an entry of its own, selected.
    QTest::newRow("unknown") << QStringLiteral("Gone") << 3;
    // Naming the default entry selects index 0 and adds nothing.
    QTest::newRow("default") << QStringLiteral("Default Recording Device") << 0;
  }
  void audioInputStartsAtConfiguredDevice() {
    QFETCH(QString, preferred);
    auto form = Window(preferred.toStdString());
    QTEST(form->Controls().audioInputList->currentIndex(), "index");
    if (!preferred.isEmpty()) QCOMPARE(form->Controls().audioInputList->currentText(), preferred);
    // Only the unknown device adds an entry, making four.
    QCOMPARE(form->Controls().audioInputList->count(), preferred == "Gone" ? 4 : 3);
  }

  // After a refused value only that field goes back to the settings copy's value; the other field
  // keeps what was typed.
  void updateRejectsInput_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("packetSize");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("portAfter");
    QTest::addColumn<QString>("packetAfter");
    // The port is checked first: a bad port shows its warning and keeps the typed packet size 320.
    QTest::newRow("port abc") << "abc" << "320" << "Invalid multicast port" << "9876" << "320";
    QTest::newRow("port empty") << "" << "320" << "Invalid multicast port" << "9876" << "320";
    QTest::newRow("packet x") << "5004" << "x" << "Invalid packet size" << "5004" << "160";
    // 160 and 800 are the packet size's inclusive limits, so 159 and 801 are refused.
    QTest::newRow("packet 159") << "5004" << "159" << "Packet size should be between 160 and 800" << "5004" << "160";
    QTest::newRow("packet 801") << "5004" << "801" << "Packet size should be between 160 and 800" << "5004" << "160";
  }
  // A refused Update shows one warning at the window's top-left and sends nothing.
  void updateRejectsInput() {
    Connect();
    QVERIFY(GetConfigSettings(*client_, settings_).recognised);
    auto form = Window();
    QFETCH(QString, port);
    QFETCH(QString, packetSize);
    form->Controls().multicastPortEdit->setText(port);
    form->Controls().packetSizeEdit->setText(packetSize);
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(boxes_.size(), std::size_t(1));
    QFETCH(QString, warning);
    QCOMPARE(QString::fromStdString(boxes_[0].text), warning);
    QCOMPARE(boxes_[0].icon, MessageIcon::Warning);
    // The warning box is placed at the window frame's top-left corner.
    QCOMPARE(*boxes_[0].position, form->frameGeometry().topLeft());
    QTEST(form->Controls().multicastPortEdit->text(), "portAfter");
    QTEST(form->Controls().packetSizeEdit->text(), "packetAfter");
    // Nothing reaches the service when a value is refused.
    QVERIFY(Requests("UPDATESETTINGS").empty());
  }

  // The packet size limits 160 and 800 themselves are accepted.
  void updateSendsParametersInOrder_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("packetSize");
    QTest::newRow("160") << "5004" << "160";
    QTest::newRow("800") << "5004" << "800";
    // The port is sent as typed with no range check, so 70000 and -1 go out.
    QTest::newRow("port 70000") << "70000" << "320";
    QTest::newRow("port -1") << "-1" << "320";
  }
  // Changes every field, then checks that all eleven parameters go out in a fixed order.
  void updateSendsParametersInOrder() {
    Connect();
    QVERIFY(GetConfigSettings(*client_, settings_).recognised);
    auto form = Window("Tolvane Test 8k");
    QFETCH(QString, port);
    QFETCH(QString, packetSize);
    form->Controls().multicastAddressEdit->setText("239.9.9.9");
    form->Controls().multicastPortEdit->setText(port);
    form->Controls().interfaceAddressEdit->setText("10.1.1.255");
    // Index 2 of the TTL list is 64.
    form->Controls().ttlList->setCurrentIndex(2);
    form->Controls().packetSizeEdit->setText(packetSize);
    form->Controls().amplificationSlider->setValue(130);
    // The G.722 button goes out as AUDIOFORMAT="2".
    form->Controls().g722Button->setChecked(true);
    form->SendUpdate();
    // The Update button stays disabled while the request is under way, so a second click cannot
    // start another.
    QVERIFY(!form->Controls().updateButton->isEnabled());
    Settle(*form);
    QVERIFY(form->Controls().updateButton->isEnabled());
    // Exactly one UPDATESETTINGS went out.
    const auto sent = Requests("UPDATESETTINGS");
    QCOMPARE(sent.size(), std::size_t(1));
    QVERIFY(sent[0].rfind("<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"UPDATESETTINGS\"/>", 0) == 0);
    // The chosen device goes out both as AUDIOINPUT and as DEVICENAME.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"MULTICASTIP", "239.9.9.9"}, {"MULTICASTPORT", port.toStdString()}, {"INTERFACEIP", "10.1.1.255"},
        {"TTL", "64"}, {"AUDIOFILTER", "NONE"}, {"PACKETSIZE", packetSize.toStdString()},
        {"STREAMACTIVE", "False"}, {"AUDIOINPUT", "Tolvane Test 8k"}, {"AMPLIFICATION", "130"},
        {"AUDIOFORMAT", "2"}, {"DEVICENAME", "Tolvane Test 8k"}};
    QCOMPARE(Parameters(sent[0]), expected);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Updated settings"});
    // Success is an information box, placed like the warnings.
    QCOMPARE(boxes_[0].icon, MessageIcon::Information);
    QCOMPARE(*boxes_[0].position, form->frameGeometry().topLeft());
    // Only after the service accepts them do the sent values become the window's settings copy.
    QCOMPARE(form->SettingsCopy().MulticastPort, port.toInt());
    QCOMPARE(form->SettingsCopy().MulticastIP, std::string("239.9.9.9"));
    QCOMPARE(form->SettingsCopy().InterfaceIP, std::string("10.1.1.255"));
    QCOMPARE(form->SettingsCopy().TTL, 64);
    QCOMPARE(form->SettingsCopy().PacketSize, packetSize.toInt());
    QCOMPARE(form->SettingsCopy().AudioFormat, g722);
  }

  // A service TTL outside the list: the list shows nothing selected, and Update still sends the
  // copy's 16, not a list entry.
  void updateKeepsServiceTtlOutsideList() {
    Connect();
    auto v = DefaultReplyValues();
    v[4] = "16";
    ReadConfigReply(MakeConfigReply(v), settings_);
    auto form = Window();
    form->SendUpdate();
    Settle(*form);
    const auto sent = Requests("UPDATESETTINGS");
    QCOMPARE(sent.size(), std::size_t(1));
    // TTL is the fourth parameter, at index 3.
    QCOMPARE(Parameters(sent[0]).at(3), (std::pair<std::string, std::string>{"TTL", "16"}));
  }

  // Every request gets the -1001 refusal, so the configuration is read locally instead of from the
  // server.
  void updateErrorReplyKeepsSettings() {
    Connect(AnswerInvalid);
    ReadConfigReply(MakeConfigReply(DefaultReplyValues()), settings_);
    auto form = Window();
    form->Controls().multicastAddressEdit->setText("239.9.9.9");
    form->Controls().multicastPortEdit->setText("5004");
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Error: -1001 - WARNING: Invalid settings"});
    QCOMPARE(*boxes_[0].position, form->frameGeometry().topLeft());
    // A refused Update leaves the copy at the values from before it.
    QCOMPARE(form->SettingsCopy().MulticastPort, 9876);
    QCOMPARE(form->SettingsCopy().MulticastIP, std::string("224.10.1.1"));
    // A rejected port afterwards goes back to the value from before the failed update.
    form->Controls().multicastPortEdit->setText("abc");
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(form->Controls().multicastPortEdit->text(), QStringLiteral("9876"));
  }

  // Every request, Update included, is answered with a GETCONFIGSETTINGS envelope, which is not a
  // reply to UPDATESETTINGS.
  void updateWithoutRecognisedReplyWarns() {
    // The service answers something else: the settings were not updated.
    Connect([](const std::string&) {
      return Answer{ScriptedServer::Reply("GETCONFIGSETTINGS", ScriptedServer::kSuccess)};
    });
    ReadConfigReply(MakeConfigReply(DefaultReplyValues()), settings_);
    auto form = Window();
    form->Controls().multicastPortEdit->setText("5004");
    form->SendUpdate();
    Settle(*form);
    // kUpdateNoReplyText is shown and the copy keeps 9876.
    QCOMPARE(BoxTexts(), std::vector<std::string>{kUpdateNoReplyText});
    QCOMPARE(form->SettingsCopy().MulticastPort, 9876);
  }

  // The stream starts active, so the first toggle asks for False and the second for True.
  void toggleSendsWantedState() {
    Connect();
    auto v = DefaultReplyValues();
    v[7] = "True";
    ReadConfigReply(MakeConfigReply(v), settings_);
    auto form = Window();
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Active"));
    // A click on the status label toggles streaming like ToggleStreaming does.
    QTest::mouseClick(form->Controls().streamStatusLabel, Qt::LeftButton);
    Settle(*form);
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Inactive. Click here to Enable Streaming"));
    QCOMPARE(form->Controls().streamStatusLabel->palette().color(QPalette::WindowText), QColor(128, 0, 0));
    QVERIFY(!form->SettingsCopy().StreamActive);
    form->ToggleStreaming();
    Settle(*form);
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Active"));
    QCOMPARE(form->Controls().streamStatusLabel->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    const auto sent = Requests("TOGGLESTREAMING");
    // Two toggle requests went out, each carrying the wanted state as its one parameter.
    QCOMPARE(sent.size(), std::size_t(2));
    using P = std::vector<std::pair<std::string, std::string>>;
    QCOMPARE(Parameters(sent[0]), (P{{"STREAMACTIVE", "False"}}));
    QCOMPARE(Parameters(sent[1]), (P{{"STREAMACTIVE", "True"}}));
    QVERIFY(boxes_.empty());
  }

  // A refused toggle shows the service's error and leaves the state inactive.
  void toggleRefusedKeepsState() {
    Connect(AnswerInvalid);
    auto form = Window();
    form->ToggleStreaming();
    Settle(*form);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Error: -1001 - WARNING: Invalid settings"});
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Inactive. Click here to Enable Streaming"));
    QVERIFY(!form->SettingsCopy().StreamActive);
    // Without any service the state stays as well, and a warning says why.
    server_->Stop();
    boxes_.clear();
    form->ToggleStreaming();
    Settle(*form);
    QCOMPARE(BoxTexts(), std::vector<std::string>{kToggleNotConnectedText});
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Inactive. Click here to Enable Streaming"));
    QCOMPARE(form->Controls().connectionText->text(), QStringLiteral("WARNING: Not Connected To Server"));
  }

  // Checks how the window notices a dropped connection and how it reconnects, whether through
  // CheckConnection or an Update.
  void lostConnectionIsReestablished() {
    Connect();
    ReadConfigReply(MakeConfigReply(DefaultReplyValues()), settings_);
    auto form = Window();
    QCOMPARE(form->Controls().connectionText->text(), QStringLiteral("Connected"));
    // The service drops the connection (as when it restarts): the next request reconnects.
    server_->DropClient();
    // The window notices the close by itself, within 10 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(form->Controls().connectionText->text(), QStringLiteral("WARNING: Not Connected To Server"), 10000);
    // An explicit check reconnects; the server then counts its second connection.
    form->CheckConnection();
    QTRY_COMPARE_WITH_TIMEOUT(form->Controls().connectionText->text(), QStringLiteral("Connected"), 10000);
    QCOMPARE(server_->Connections(), 2);
    // Dropped again, and this time no check is made: the Update itself opens the third connection
    // and is sent once.
    server_->DropClient();
    form->Controls().multicastPortEdit->setText("5004");
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(server_->Connections(), 3);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Updated settings"});
    QCOMPARE(Requests("UPDATESETTINGS").size(), std::size_t(1));

    // The service is gone: nothing is sent, the window says so, and nothing is stored.
    const unsigned short port = server_->Port();
    server_->Stop();
    boxes_.clear();
    form->Controls().multicastPortEdit->setText("6000");
    form->SendUpdate();
    Settle(*form);
    // With nothing listening, the Update is not sent, shows kUpdateNotConnectedText and keeps the
    // copy's 5004.
    QCOMPARE(BoxTexts(), std::vector<std::string>{kUpdateNotConnectedText});
    QCOMPARE(form->SettingsCopy().MulticastPort, 5004);
    QCOMPARE(form->Controls().connectionText->text(), QStringLiteral("WARNING: Not Connected To Server"));

    // The service is back on its port: the window works again.
    server_ = std::make_unique<ScriptedServer>(AnswerSuccess, port);
    boxes_.clear();
    // The edit still holds 6000 from the failed attempt; this Update reconnects by itself and
    // stores it.
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Updated settings"});
    QCOMPARE(form->SettingsCopy().MulticastPort, 6000);
    QCOMPARE(form->Controls().connectionText->text(), QStringLiteral("Connected"));
  }

  // The server takes the request and closes without replying.
  void connectionLostDuringRequest() {
    // The service takes the request and closes without a reply.
    Connect([](const std::string&) { return Answer{std::nullopt, true}; });
    ReadConfigReply(MakeConfigReply(DefaultReplyValues()), settings_);
    auto form = Window();
    form->Controls().multicastPortEdit->setText("5004");
    form->SendUpdate();
    Settle(*form);
    // Two boxes in order: the read error, then kUpdateNoReplyText.
    QCOMPARE(boxes_.size(), std::size_t(2));
    QVERIFY(boxes_[0].text.rfind("Error receiving response: ", 0) == 0);
    QCOMPARE(boxes_[1].text, std::string(kUpdateNoReplyText));
    QCOMPARE(form->SettingsCopy().MulticastPort, 9876);
  }

  // Walks the focus chain from each control. Widgets that take no tab focus are skipped, and the
  // next one that does must be the expected control.
  void tabOrder() {
    auto form = Window();
    std::vector<QWidget*> order = {form->Controls().multicastAddressEdit, form->Controls().multicastPortEdit, form->Controls().interfaceAddressEdit,
                                   form->Controls().packetSizeEdit,       form->Controls().updateButton,       form->Controls().audioInputList,
                                   form->Controls().ttlList,              form->Controls().amplificationSlider, form->Controls().g711uButton};
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      QWidget* next = order[i]->nextInFocusChain();
      while (next != order[i + 1] && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
      // The failure message names the position in the list where the chain went astray.
      QVERIFY2(next == order[i + 1], qPrintable(QString::number(i)));
    }
  }

  // --- the service's devices and device name -----------------------------------------------

  void serviceDeviceList() {
    // Only LISTAUDIODEVICES gets a device list; everything else gets the plain success.
    Connect([](const std::string& request) {
      const std::string command = ScriptedServer::CommandOf(request);
      if (command != "LISTAUDIODEVICES") return AnswerSuccess(request);
      return Answer{ScriptedServer::Reply(
          command, "<DEVICES COUNT=\"2\"><DEVICE NAME=\"USB &amp; Line\"/><DEVICE NAME=\"Mic\"/></DEVICES>")};
    });
    const auto listed = GetServiceAudioDevices(*client_);
    QVERIFY(listed.has_value());
    // The "&amp;" in a device name comes back as "&".
    QCOMPARE(*listed, (std::vector<std::string>{"USB & Line", "Mic"}));
    QCOMPARE(server_->Requests().back(),
             std::string("<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"LISTAUDIODEVICES\"/></VXAPPCLIENT>"));
    // An older service answers the plain success: no list of its own.
    server_->SetScript(AnswerSuccess);
    QVERIFY(!GetServiceAudioDevices(*client_).has_value());
    QVERIFY(boxes_.empty());
  }

  // A device only the service has must still be selected and sent unchanged when only the port
  // changes.
  void portUpdateKeepsServiceDevice() {
    // The service captures from a device this machine's list does not hold.
    Connect();
    auto v = DefaultReplyValues();
    v[8] = "USB Line 9";
    // The same name as DEVICENAME.
    v.push_back("USB Line 9");
    const ConfigReply config = ReadConfigReply(MakeConfigReply(v), settings_);
    auto form = Window(ConfiguredAudioInput(config, settings_));
    // The window adds the unknown device as its own entry and selects it.
    QCOMPARE(form->Controls().audioInputList->currentText(), QStringLiteral("USB Line 9"));
    form->Controls().multicastPortEdit->setText("5006");
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Updated settings"});
    const auto sent = Requests("UPDATESETTINGS");
    QCOMPARE(sent.size(), std::size_t(1));
    const auto p = Parameters(sent[0]);
    // Index 1 is the port, 7 AUDIOINPUT and 10 DEVICENAME.
    QCOMPARE(p.at(1), (std::pair<std::string, std::string>{"MULTICASTPORT", "5006"}));
    QCOMPARE(p.at(7), (std::pair<std::string, std::string>{"AUDIOINPUT", "USB Line 9"}));
    QCOMPARE(p.at(10), (std::pair<std::string, std::string>{"DEVICENAME", "USB Line 9"}));
  }

  // --- the stream's state -------------------------------------------------------------------

  void streamStateOnStatusLine_data() {
    // Each row pairs STREAMACTIVE with an optional STREAMSTATE and gives the label text and colour
    // expected.
    QTest::addColumn<QString>("active");
    QTest::addColumn<QString>("state");  // "-": the reply has no STREAMSTATE (older service)
    QTest::addColumn<QString>("label");
    QTest::addColumn<QColor>("colour");
    const QString inactive = QString::fromLatin1(kInactiveText);
    // Waiting, Silent and Fallback show their own word in amber (160, 96, 0).
    QTest::newRow("waiting") << "True" << "Waiting" << "Waiting" << QColor(160, 96, 0);
    QTest::newRow("silent") << "True" << "Silent" << "Silent" << QColor(160, 96, 0);
    QTest::newRow("fallback") << "True" << "Fallback" << "Fallback" << QColor(160, 96, 0);
    // A streaming service shows "Active" in green.
    QTest::newRow("streaming") << "True" << "Streaming" << "Active" << QColor(0, 128, 0);
    QTest::newRow("older service, on") << "True" << "-" << "Active" << QColor(0, 128, 0);
    // Without STREAMSTATE the label follows STREAMACTIVE alone.
    QTest::newRow("older service, off") << "False" << "-" << inactive << QColor(128, 0, 0);
    QTest::newRow("off") << "False" << "Off" << inactive << QColor(128, 0, 0);
    // A word the window does not know, with streaming on, shows "Active".
    QTest::newRow("unknown word") << "True" << "Later" << "Active" << QColor(0, 128, 0);
  }
  void streamStateOnStatusLine() {
    QFETCH(QString, active);
    QFETCH(QString, state);
    auto v = DefaultReplyValues();
    v[7] = active.toStdString();
    // A twelfth value adds DEVICENAME before STREAMSTATE is spliced in.
    v.push_back("Default Recording Device");
    std::string line = MakeConfigReply(v);
    // The first "/>" is the REPLY's own end, since the object and command elements have closing
    // tags. STREAMSTATE becomes the REPLY's last attribute.
    if (state != "-") line.replace(line.find("/>"), 2, " STREAMSTATE=\"" + state.toStdString() + "\"/>");
    const ConfigReply config = ReadConfigReply(line, settings_);
    QVERIFY(config.recognised);
    auto form = Window();
    // The label is set from the reply read above, not from a request.
    form->ShowServiceState(config);
    QTEST(form->Controls().streamStatusLabel->text(), "label");
    QTEST(form->Controls().streamStatusLabel->palette().color(QPalette::WindowText), "colour");
  }

  // The window only learns the stream's state through CheckConnection, which reads the
  // configuration again.
  void statusLineFollowsService() {
    // The service's stream goes from streaming to waiting for its device, then is switched off
    // by someone else; the window's checks of the connection read it.
    auto answerState = [](const char* active, const char* state) {
      // Every configuration read reports the given active flag and state; other commands get the
      // plain success.
      return [=](const std::string& request) {
        if (ScriptedServer::CommandOf(request) != "GETCONFIGSETTINGS") return AnswerSuccess(request);
        auto v = DefaultReplyValues();
        v[7] = active;
        v.push_back("Default Recording Device");
        std::string line = MakeConfigReply(v);
        line.replace(line.find("/>"), 2, std::string(" STREAMSTATE=\"") + state + "\"/>");
        return Answer{line};
      };
    };
    Connect(answerState("True", "Streaming"));
    const ConfigReply config = GetConfigSettings(*client_, settings_);
    auto form = Window();
    form->ShowServiceState(config);
    QCOMPARE(form->Controls().streamStatusLabel->text(), QStringLiteral("Active"));
    // Up to 200 checks 20 ms apart, about four seconds, until the label shows the expected text.
    auto checkUntil = [&](const QString& label) {
      for (int i = 0; i < 200 && form->Controls().streamStatusLabel->text() != label; ++i) {
        form->CheckConnection();
        QTest::qWait(20);
      }
      QCOMPARE(form->Controls().streamStatusLabel->text(), label);
    };
    server_->SetScript(answerState("True", "Waiting"));
    checkUntil("Waiting");
    // Waiting still counts as streaming switched on.
    QVERIFY(form->SettingsCopy().StreamActive);
    server_->SetScript(answerState("False", "Off"));
    checkUntil(QString::fromLatin1(kInactiveText));
    // Off at the service clears the window's copy.
    QVERIFY(!form->SettingsCopy().StreamActive);
    // Neither change touches the connection, and no box is shown.
    QCOMPARE(form->Controls().connectionText->text(), QStringLiteral("Connected"));
    QVERIFY(boxes_.empty());
  }

  void levelMeterFollowsService() {
    // The service's status polled while the window is open: the meter and its figures follow
    // the level; the receivers show once the service names them; a reply the window cannot
    // read leaves the meter as it was.
    auto answerStatus = [](std::string attributes) {
      return [attributes = std::move(attributes)](const std::string& request) {
        if (ScriptedServer::CommandOf(request) != "GETSTREAMSTATUS") return AnswerSuccess(request);
        return Answer{ScriptedServer::Reply("GETSTREAMSTATUS", "<STREAMSTATUS " + attributes + "/>")};
      };
    };
    Connect(answerStatus(R"(STATE="Streaming" SOURCE="main" LEVELRMS="-20.4" LEVELPEAK="-17.4")"));
    auto form = Window();
    // Polls until the level text matches, up to about four seconds.
    const auto pollUntil = [&](const QString& text) {
      for (int i = 0; i < 200 && form->Controls().levelText->text() != text; ++i) {
        form->PollLevel();
        QTest::qWait(20);
      }
      QCOMPARE(form->Controls().levelText->text(), text);
    };
    // The RMS level is shown with one decimal and "dBFS".
    pollUntil("-20.4 dBFS");
    // The meter shows -20 for -20.4.
    QCOMPARE(form->Controls().levelMeter->value(), -20);
    server_->SetScript(answerStatus(
        R"(STATE="Fallback" SOURCE="fallback" LEVELRMS="-120.0" LEVELPEAK="-120.0" LOSSES="0" RECEIVERS="3")"));
    // Receivers appear after the level, separated by three spaces, once the reply has RECEIVERS.
    pollUntil("-120.0 dBFS   Receivers: 3");
    // A level of -120 puts the meter at its minimum.
    QCOMPARE(form->Controls().levelMeter->value(), form->Controls().levelMeter->minimum());
    // LEVELRMS "loud" cannot be read, so the reply is ignored despite its RECEIVERS value.
    server_->SetScript(answerStatus(R"(STATE="Streaming" LEVELRMS="loud" RECEIVERS="4")"));
    for (int i = 0; i < 10; ++i) {
      form->PollLevel();
      QTest::qWait(20);
    }
    // Ten polls later the text is still the last readable one.
    QCOMPARE(form->Controls().levelText->text(), QStringLiteral("-120.0 dBFS   Receivers: 3"));
    // The polls did reach the server.
    QVERIFY(!Requests("GETSTREAMSTATUS").empty());
    QVERIFY(boxes_.empty());
  }

  void fieldsFollowServiceUnlessEdited() {
    // The service's configuration is changed elsewhere (tolvanectl set) while the window is open.
    auto answerConfig = [](std::vector<std::string> v) {
      // Every configuration read reports v as it was when the script was made; the test installs a
      // new script to change the service's values.
      return [v = std::move(v)](const std::string& request) {
        if (ScriptedServer::CommandOf(request) != "GETCONFIGSETTINGS") return AnswerSuccess(request);
        return Answer{MakeConfigReply(v)};
      };
    };
    auto v = DefaultReplyValues();
    // TTL 1 is the first list entry.
    v[4] = "1";
    v.push_back("Tolvane Test 8k");  // DEVICENAME
    Connect(answerConfig(v));
    const ConfigReply config = GetConfigSettings(*client_, settings_);
    auto form = Window(ConfiguredAudioInput(config, settings_));
    form->ShowServiceState(config);
    // Checks until the port shows the given value. The port is the marker that the whole new
    // configuration has been taken.
    auto checkUntil = [&](const QString& port) {
      for (int i = 0; i < 200 && form->Controls().multicastPortEdit->text() != port; ++i) {
        form->CheckConnection();
        QTest::qWait(20);
      }
      QCOMPARE(form->Controls().multicastPortEdit->text(), port);
    };
    using P = std::vector<std::pair<std::string, std::string>>;
    // The parameters of an Update that the service took.
    auto update = [&]() -> P {
      boxes_.clear();
      form->SendUpdate();
      // qWaitFor keeps the event loop running while it waits, up to 30 seconds.
      if (!QTest::qWaitFor([&] { return !form->Busy(); }, 30000)) return {};
      const auto sent = Requests("UPDATESETTINGS");
      if (sent.empty() || BoxTexts() != std::vector<std::string>{"Updated settings"}) return {};
      return Parameters(sent.back());
    };

    // Nothing typed: the new port is shown and sent, the rest as the service has it.
    v[2] = "5004";
    server_->SetScript(answerConfig(v));
    checkUntil("5004");
    // Sent as the service now has it, including the new port.
    QCOMPARE(update(), (P{{"MULTICASTIP", "224.10.1.1"}, {"MULTICASTPORT", "5004"}, {"INTERFACEIP", "192.168.2.255"},
                          {"TTL", "1"}, {"AUDIOFILTER", "NONE"}, {"PACKETSIZE", "160"}, {"STREAMACTIVE", "False"},
                          {"AUDIOINPUT", "Tolvane Test 8k"}, {"AMPLIFICATION", "100"}, {"AUDIOFORMAT", "0"},
                          {"DEVICENAME", "Tolvane Test 8k"}}));

    // The user edits the interface, the amplification and the device; meanwhile every value
    // changes at the service, a TTL outside the list and a device this machine does not list
    // among them.
    form->Controls().interfaceAddressEdit->setText("10.1.1.255");
    form->Controls().amplificationSlider->setValue(150);
    const QString monitor = QStringLiteral("Monitor of Tolvane Test 8k");
    form->Controls().audioInputList->setCurrentIndex(form->Controls().audioInputList->findText(monitor));
    v = {"O", "239.5.5.5", "6000", "10.9.9.255", "16", "NONE", "480", "False", "Line 2", "80", "4", "Line 2"};
    server_->SetScript(answerConfig(v));
    checkUntil("6000");
    // The edited fields keep the user's values; the others show the service's.
    QCOMPARE(form->Controls().interfaceAddressEdit->text(), QStringLiteral("10.1.1.255"));
    QCOMPARE(form->Controls().amplificationSlider->value(), 150);
    QCOMPARE(form->Controls().multicastAddressEdit->text(), QStringLiteral("239.5.5.5"));
    QCOMPARE(form->Controls().packetSizeEdit->text(), QStringLiteral("480"));
    // TTL 16 leaves the list without a selection.
    QCOMPARE(form->Controls().ttlList->currentIndex(), -1);
    QVERIFY(form->Controls().mp3Button->isChecked());
    QCOMPARE(form->Controls().audioInputList->currentText(), monitor);
    // The service's device is added as an entry, though the user's choice stays selected.
    QVERIFY(form->Controls().audioInputList->findText(QStringLiteral("Line 2")) >= 0);
    // Untouched fields go out as the service's latest values and edited ones as the user's. The
    // TTL of 16 is sent though the list shows none.
    QCOMPARE(update(), (P{{"MULTICASTIP", "239.5.5.5"}, {"MULTICASTPORT", "6000"}, {"INTERFACEIP", "10.1.1.255"},
                          {"TTL", "16"}, {"AUDIOFILTER", "NONE"}, {"PACKETSIZE", "480"}, {"STREAMACTIVE", "False"},
                          {"AUDIOINPUT", monitor.toStdString()}, {"AMPLIFICATION", "150"}, {"AUDIOFORMAT", "4"},
                          {"DEVICENAME", monitor.toStdString()}}));

    // What was sent counts as the service's from then on: those fields follow it again.
    v[2] = "6002";
    v[3] = "10.7.7.255";
    v[9] = "90";
    server_->SetScript(answerConfig(v));
    checkUntil("6002");
    QCOMPARE(form->Controls().interfaceAddressEdit->text(), QStringLiteral("10.7.7.255"));
    QCOMPARE(form->Controls().amplificationSlider->value(), 90);
    // The device follows the service's DEVICENAME again.
    QCOMPARE(form->Controls().audioInputList->currentText(), QStringLiteral("Line 2"));
    // A rejected port goes back to the service's latest.
    boxes_.clear();
    form->Controls().multicastPortEdit->setText("abc");
    form->SendUpdate();
    Settle(*form);
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Invalid multicast port"});
    QCOMPARE(form->Controls().multicastPortEdit->text(), QStringLiteral("6002"));
    // The refused Update sent nothing: still two.
    QCOMPARE(Requests("UPDATESETTINGS").size(), std::size_t(2));
  }

  void windowWithoutConfigurationTakesItWhenServiceAnswers() {
    // The window opened while the service did not answer: its fields hold placeholders.
    server_ = std::make_unique<ScriptedServer>([](const std::string& request) {
      const std::string command = ScriptedServer::CommandOf(request);
      // The service lists only Mic as its device.
      if (command == "LISTAUDIODEVICES")
        return Answer{ScriptedServer::Reply(command, "<DEVICES COUNT=\"1\"><DEVICE NAME=\"Mic\"/></DEVICES>")};
      if (command != "GETCONFIGSETTINGS") return AnswerSuccess(request);
      auto v = DefaultReplyValues();
      // The service's device, which neither the service's list nor the machine's holds.
      v.push_back("USB Line 9");
      return Answer{MakeConfigReply(v)};
    });
    client_ = std::make_unique<ControlClient>("localhost", server_->Port());
    auto form = Window();
    // An empty ConfigReply is unrecognised, so the fields keep ServiceSettings{} values, e.g. port
    // 0.
    form->ShowServiceState(ConfigReply{});
    QCOMPARE(form->Controls().multicastPortEdit->text(), QStringLiteral("0"));
    // The service answers: the window connects, then takes its configuration and devices.
    for (int i = 0; i < 200 && form->Controls().audioInputList->currentText() != QStringLiteral("USB Line 9"); ++i) {
      form->CheckConnection();
      QTest::qWait(20);
    }
    QCOMPARE(form->Controls().multicastPortEdit->text(), QStringLiteral("9876"));
    QCOMPARE(form->Controls().multicastAddressEdit->text(), QStringLiteral("224.10.1.1"));
    QCOMPARE(form->Controls().packetSizeEdit->text(), QStringLiteral("160"));
    QCOMPARE(form->Controls().ttlList->currentText(), QStringLiteral("128"));
    QStringList entries;
    for (int i = 0; i < form->Controls().audioInputList->count(); ++i) entries << form->Controls().audioInputList->itemText(i);
    // The service's own list stands in place of the machine's: the default entry, Mic, then the
    // service's device as its own entry.
    QCOMPARE(entries, (QStringList{"Default Recording Device", "Mic", "USB Line 9"}));
    QCOMPARE(form->Controls().audioInputList->currentText(), QStringLiteral("USB Line 9"));
    // The copy takes the service's DEVICENAME.
    QCOMPARE(form->SettingsCopy().DeviceName, std::string("USB Line 9"));
    QVERIFY(boxes_.empty());
  }

  // --- the channel count of the music formats ----------------------------------------------

  void serviceChannelsFromSettingsTable_data() {
    // Each row is a GETSETTINGS reply and the channel count expected from it, 0 when none is read.
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("channels");  // 0: none
    // A mono table; the stereo row uses the unchanged defaults.
    ServiceSettings mono = DefaultSettings();
    mono.Channels = 1;
    const std::string monoLine = ScriptedServer::Reply("GETSETTINGS", BuildSettingsReply(mono));
    const std::string stereoLine = ScriptedServer::Reply("GETSETTINGS", BuildSettingsReply(DefaultSettings()));
    // Replaces the mono Channels row text in a reply line. A table without that exact text stops
    // the run, so no row checks something other than intended.
    auto with = [&](std::string from, const std::string& what) {
      // The row as BuildSettingsReply writes it for mono, KEY directly followed by VALUE.
      const std::string channels = "KEY=\"Channels\" VALUE=\"1\"";
      if (from.find(channels) == std::string::npos) qFatal("the settings reply holds no Channels row");
      return QString::fromStdString(from.replace(from.find(channels), channels.size(), what));
    };
    QTest::newRow("mono") << QString::fromStdString(monoLine) << 1;
    QTest::newRow("stereo") << QString::fromStdString(stereoLine) << 2;
    QTest::newRow("older service: plain success")
        << QString::fromStdString(ScriptedServer::Reply("GETSETTINGS", ScriptedServer::kSuccess)) << 0;
    // Only 1 and 2 are read as counts; 3 gives none.
    QTest::newRow("three channels") << with(monoLine, "KEY=\"Channels\" VALUE=\"3\"") << 0;
    QTest::newRow("no number") << with(monoLine, "KEY=\"Channels\" VALUE=\"two\"") << 0;
    QTest::newRow("no Channels row") << with(monoLine, "KEY=\"Unknown\" VALUE=\"1\"") << 0;
    QTest::newRow("Channels of another section") << [&] {
      std::string line = monoLine;
      // Finds the SECTION attribute of the Channels row itself, the last one before its KEY. Its
      // 14 characters are SECTION="Main" with quotes.
      const std::size_t at = line.rfind("SECTION=\"Main\"", line.find("KEY=\"Channels\""));
      return QString::fromStdString(line.replace(at, 14, "SECTION=\"Silence\""));
    }() << 0;
    QTest::newRow("count does not match") << [&] {
      std::string line = monoLine;
      // Puts a 9 before the count's first digit, so the stated count no longer matches the rows.
      const std::size_t at = line.find("COUNT=\"") + 7;
      return QString::fromStdString(line.insert(at, "9"));
    }() << 0;
    // A table sent as the reply to SETSETTINGS is not read for GETSETTINGS.
    QTest::newRow("reply to another command")
        << QString::fromStdString(ScriptedServer::Reply("SETSETTINGS", BuildSettingsReply(mono))) << 0;
    // A refused-key status in place of a table gives no count.
    QTest::newRow("error status")
        << QString::fromStdString(ScriptedServer::Reply("GETSETTINGS", BuildRefusedKeyStatus("Main.Channels"))) << 0;
  }
  void serviceChannelsFromSettingsTable() {
    QFETCH(QString, line);
    QFETCH(int, channels);
    // The command name tells which reply is expected; an empty optional is compared as 0.
    const std::optional<std::int32_t> read = ReadServiceChannels(line.toStdString(), "GETSETTINGS");
    QCOMPARE(read.value_or(0), channels);
  }

  // Formats 6, 7 and 8 are the music formats; 0, 2 and 4 are G.711, G.722 and MP3.
  void stereoBoxShowsServiceCountForMusicFormats_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("channels");  // the service's; 0: it does not list its settings
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("enabled");
    // With a count from the service, the box is ticked for 2 and unticked for 1; it is enabled
    // only for a music format.
    QTest::newRow("L16 mono") << "6" << 1 << false << true;
    QTest::newRow("L24 stereo") << "7" << 2 << true << true;
    QTest::newRow("Opus mono") << "8" << 1 << false << true;
    QTest::newRow("G.711 mono service") << "0" << 1 << false << false;
    QTest::newRow("G.722 stereo service") << "2" << 2 << true << false;
    QTest::newRow("MP3 mono service") << "4" << 1 << false << false;
    // A service that lists no settings shows stereo ticked and disabled, whatever the format.
    QTest::newRow("older service, L16") << "6" << 0 << true << false;
    QTest::newRow("older service, G.711") << "0" << 0 << true << false;
  }
  void stereoBoxShowsServiceCountForMusicFormats() {
    QFETCH(QString, format);
    QFETCH(int, channels);
    auto service = std::make_shared<SettingsService>();
    // Set before Connect, so the first GETSETTINGS already reads it.
    service->settings.Channels = channels;
    // The conditional operator needs both branches as one type, so AnswerSuccess is wrapped in a
    // Script. Without a table, GETSETTINGS only gets the plain success.
    Connect(channels == 0 ? ScriptedServer::Script(AnswerSuccess) : Serve(service));
    auto form = WindowOnService(format.toStdString().c_str());
    const MainWindowControls& c = form->Controls();
    QTEST(c.stereoBox->isChecked(), "ticked");
    QTEST(c.stereoBox->isEnabled(), "enabled");
    QCOMPARE(c.stereoBox->text(), QStringLiteral("Stereo"));
    // The box goes with the format buttons: enabled for each music format, disabled for the
    // others, while the service has given its count; what it shows stays.
    const bool ticked = c.stereoBox->isChecked();
    // Each format button in turn: the box is enabled only for music formats and only when the
    // service gave its count.
    for (QRadioButton* b : {c.l16Button, c.g711uButton, c.l24Button, c.g722Button, c.opusButton, c.mp3Button}) {
      b->click();
      const bool music = b == c.l16Button || b == c.l24Button || b == c.opusButton;
      QVERIFY2(c.stereoBox->isEnabled() == (music && channels != 0), qPrintable(b->text()));
      QCOMPARE(c.stereoBox->isChecked(), ticked);
    }
    // Format clicks ask the service nothing; only the start read the table.
    QCOMPARE(Requests("GETSETTINGS").size(), std::size_t(1));
    QVERIFY(boxes_.empty());
  }

  // The count is set with a separate SETSETTINGS, sent only when the box differs from the
  // service's count and a music format is chosen.
  void updateSetsChannelsOnlyWhenChanged() {
    auto service = std::make_shared<SettingsService>();
    // Format 6, L16, a music format.
    service->config[10] = "6";
    Connect(Serve(service));
    auto form = WindowOnService("6");
    const MainWindowControls& c = form->Controls();
    // The default table is stereo, so the box starts ticked and enabled.
    QVERIFY(c.stereoBox->isChecked() && c.stereoBox->isEnabled());

    // Unchanged: the eleven values alone, as ever.
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    // The box matches the service, so no SETSETTINGS follows the Update.
    QCOMPARE(Commands(*server_), (std::vector<std::string>{"GETSETTINGS", "UPDATESETTINGS"}));

    // Mono, with a new port: the eleven first, then the count, the request tolvanectl sends
    // for Channels=1; one confirmation.
    c.stereoBox->click();
    c.multicastPortEdit->setText("5004");
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    // The eleven values go first, then the count, and only one confirmation is shown.
    QCOMPARE(Commands(*server_),
             (std::vector<std::string>{"GETSETTINGS", "UPDATESETTINGS", "UPDATESETTINGS", "SETSETTINGS"}));
    QCOMPARE(Parameters(Requests("UPDATESETTINGS").back()).at(1),
             (std::pair<std::string, std::string>{"MULTICASTPORT", "5004"}));
    // The count request is the one BuildSetSettingsRequest makes for Main.Channels=1.
    QCOMPARE(Requests("SETSETTINGS").back(), BuildSetSettingsRequest({{"Main", "Channels", "1"}}));
    QCOMPARE(service->Channels(), 1);
    // After the accepted set, the box shows the service's count.
    QVERIFY(!c.stereoBox->isChecked());

    // The service holds mono now: nothing more to set; another music format keeps the count.
    c.opusButton->click();
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    QCOMPARE(Requests("SETSETTINGS").size(), std::size_t(1));
    QCOMPARE(Parameters(Requests("UPDATESETTINGS").back()).at(9),
             (std::pair<std::string, std::string>{"AUDIOFORMAT", "8"}));

    // Stereo ticked, then a telephone format chosen: the box is disabled and sets nothing.
    c.stereoBox->click();
    c.g722Button->click();
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    QCOMPARE(Requests("SETSETTINGS").size(), std::size_t(1));
    QCOMPARE(service->Channels(), 1);

    // Back to a music format with stereo still ticked: stereo is set.
    c.l24Button->click();
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    QCOMPARE(Requests("SETSETTINGS").size(), std::size_t(2));
    QCOMPARE(Requests("SETSETTINGS").back(), BuildSetSettingsRequest({{"Main", "Channels", "2"}}));
    QCOMPARE(service->Channels(), 2);
    // The count request is the last request sent.
    QCOMPARE(Commands(*server_).back(), std::string("SETSETTINGS"));
  }

  void refusedChannelChange_data() {
    // An empty text lets the service answer as it would.
    QTest::addColumn<QString>("updateAnswer");  // empty: as the service answers
    QTest::addColumn<QString>("setAnswer");     // empty: as the service answers; "close": closes
    QTest::addColumn<QStringList>("shown");     // message boxes; "..." ends a text's beginning
    QTest::addColumn<int>("setsSent");
    QTest::addColumn<bool>("portTaken");
    const QString invalid = QStringLiteral("Error: -1001 - WARNING: Invalid settings");
    // A refused eleven stops the Update before the count, and the port is not taken.
    QTest::newRow("the eleven refused: the count is not sent")
        << QString::fromLatin1(ScriptedServer::kInvalidSettings) << QString() << QStringList{invalid} << 0 << false;
    // The eleven are accepted and the port taken; the refused count shows the service's error and
    // leaves the service stereo.
    QTest::newRow("the count refused")
        << QString() << QString::fromStdString(BuildRefusedKeyStatus("Main.Channels")) << QStringList{invalid} << 1
        << true;
    // A plain success is not a settings table, so the count counts as not set and
    // kUpdateNoReplyText is shown.
    QTest::newRow("the count answered with the plain success")
        << QString() << QString::fromLatin1(ScriptedServer::kSuccess) << QStringList{kUpdateNoReplyText} << 1 << true;
    // Closing instead of answering shows the read error and then kUpdateNoReplyText.
    QTest::newRow("the connection closed instead of the count's reply")
        << QString() << QStringLiteral("close")
        << QStringList{QStringLiteral("Error receiving response: ..."), kUpdateNoReplyText} << 1 << true;
  }
  void refusedChannelChange() {
    QFETCH(QString, updateAnswer);
    QFETCH(QString, setAnswer);
    auto service = std::make_shared<SettingsService>();
    // L24 on a stereo service, so unticking asks for mono.
    service->config[10] = "7";
    // Turns a row's text into an override: empty means none, "close" means close the connection
    // without a reply, and anything else is wrapped as that command's reply.
    auto answer = [](const QString& result, const char* command) -> std::optional<Answer> {
      if (result.isEmpty()) return std::nullopt;
      if (result == "close") return Answer{std::nullopt, true};
      return Answer{ScriptedServer::Reply(command, result.toStdString())};
    };
    service->updateAnswer = answer(updateAnswer, "UPDATESETTINGS");
    service->setAnswer = answer(setAnswer, "SETSETTINGS");
    Connect(Serve(service));
    auto form = WindowOnService("7");
    // Unticking asks for mono.
    form->Controls().stereoBox->click();
    form->Controls().multicastPortEdit->setText("5004");
    const std::vector<std::string> shownTexts = Update(*form);
    QFETCH(QStringList, shown);
    QCOMPARE(shownTexts.size(), std::size_t(shown.size()));
    for (std::size_t i = 0; i < shownTexts.size(); ++i) {
      const QString want = shown[static_cast<qsizetype>(i)];
      // A wanted text ending in "..." only has to match the beginning.
      if (want.endsWith("..."))
        QVERIFY2(QString::fromStdString(shownTexts[i]).startsWith(want.chopped(3)), shownTexts[i].c_str());
      else
        QCOMPARE(QString::fromStdString(shownTexts[i]), want);
    }
    QTEST(int(Requests("SETSETTINGS").size()), "setsSent");
    QTEST(form->SettingsCopy().MulticastPort == 5004, "portTaken");
    // In every row the service is still stereo.
    QCOMPARE(service->Channels(), 2);
    // The Update button comes back after every outcome.
    QVERIFY(form->Controls().updateButton->isEnabled());

    // The user's choice stays on show and differs from the service's: the next Update, to a
    // service that takes it, sets it.
    QVERIFY(!form->Controls().stereoBox->isChecked());
    {
      // The overrides are cleared under the lock, since the server thread reads them.
      std::lock_guard<std::mutex> hold(service->lock);
      service->updateAnswer.reset();
      service->setAnswer.reset();
    }
    // The service now takes everything: the count is set to mono, and the port stays 5004.
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    QCOMPARE(service->Channels(), 1);
    QCOMPARE(Requests("SETSETTINGS").back(), BuildSetSettingsRequest({{"Main", "Channels", "1"}}));
    QCOMPARE(form->SettingsCopy().MulticastPort, 5004);
  }

  // Without a settings table the window never sends SETSETTINGS, whatever the box shows.
  void olderServiceKeepsStereoAndSendsElevenValues() {
    // GETSETTINGS is answered with the plain success: the box stays ticked and disabled, and
    // Update sends what it always has.
    Connect(AnswerSuccess);
    auto form = WindowOnService("6");
    const MainWindowControls& c = form->Controls();
    QVERIFY(c.stereoBox->isChecked());
    QVERIFY(!c.stereoBox->isEnabled());
    // Opus is a music format, yet the box stays disabled without a count.
    c.opusButton->click();
    QVERIFY(!c.stereoBox->isEnabled());
    // A disabled box ignores clicks, so it is changed directly.
    c.stereoBox->setChecked(false);  // not by a click: a disabled box takes none
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    // The configuration came from ReadConfigReply, so only GETSETTINGS and the Update reach the
    // server.
    QCOMPARE(Commands(*server_), (std::vector<std::string>{"GETSETTINGS", "UPDATESETTINGS"}));
    // All eleven values as read, with the Opus format 8 chosen above.
    QCOMPARE(Parameters(Requests("UPDATESETTINGS").back()),
             (std::vector<std::pair<std::string, std::string>>{
                 {"MULTICASTIP", "224.10.1.1"}, {"MULTICASTPORT", "9876"}, {"INTERFACEIP", "192.168.2.255"},
                 {"TTL", "128"}, {"AUDIOFILTER", "NONE"}, {"PACKETSIZE", "160"}, {"STREAMACTIVE", "False"},
                 {"AUDIOINPUT", "Default Recording Device"}, {"AMPLIFICATION", "100"}, {"AUDIOFORMAT", "8"},
                 {"DEVICENAME", "Default Recording Device"}}));
  }

  // The box follows the service's count through the window's checks until the user changes it.
  void stereoBoxFollowsServiceUnlessEdited() {
    // The count is changed elsewhere (tolvanectl set Channels=...) while the window is open.
    auto service = std::make_shared<SettingsService>();
    service->config[10] = "6";
    Connect(Serve(service));
    const ConfigReply config = GetConfigSettings(*client_, settings_);
    auto form = Window();
    form->ShowServiceState(config);
    // The count is read once here; later checks read it again.
    form->ShowServiceChannels(GetServiceChannels(*client_));
    QCheckBox* box = form->Controls().stereoBox;
    QVERIFY(box->isChecked() && box->isEnabled());
    // Checks up to 200 times, 20 ms apart, and returns whether the condition held in the end.
    auto checkUntil = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 200 && !done(); ++i) {
        form->CheckConnection();
        QTest::qWait(20);
      }
      return done();
    };
    // The service goes mono, and the next check unticks the box.
    service->SetChannels(1);
    QVERIFY(checkUntil([&] { return !box->isChecked(); }));

    // The user ticks it; the service changes its port meanwhile: the port follows, the box
    // keeps the user's choice, and Update sets it.
    box->click();
    {
      std::lock_guard<std::mutex> hold(service->lock);
      // The port changes at the service under the lock; the count stays mono.
      service->config[2] = "6000";
    }
    QVERIFY(checkUntil([&] { return form->Controls().multicastPortEdit->text() == "6000"; }));
    // Waits for one more GETSETTINGS after the port appeared, so the check below sees the box
    // after a fresh mono count.
    const std::size_t asked = Requests("GETSETTINGS").size();
    QVERIFY(checkUntil([&] { return Requests("GETSETTINGS").size() > asked; }));
    // The user's tick survives the service's mono count.
    QVERIFY(box->isChecked());
    QCOMPARE(Update(*form), std::vector<std::string>{"Updated settings"});
    // The Update sets stereo at the service.
    QCOMPARE(service->Channels(), 2);
    boxes_.clear();

    // Set: it follows the service again.
    service->SetChannels(1);
    QVERIFY(checkUntil([&] { return !box->isChecked(); }));

    // An older service in its place: stereo, disabled.
    server_->SetScript([](const std::string& request) {
      auto v = DefaultReplyValues();
      v[10] = "6";
      if (ScriptedServer::CommandOf(request) == "GETCONFIGSETTINGS") return Answer{MakeConfigReply(v)};
      return AnswerSuccess(request);
    });
    // Without a count the box is disabled and shows stereo.
    QVERIFY(checkUntil([&] { return !box->isEnabled(); }));
    QVERIFY(box->isChecked());
    QVERIFY(form->Controls().l16Button->isChecked());
    QVERIFY(boxes_.empty());
  }

  // --- a service that accepts and never answers -------------------------------------------

  void windowStaysResponsiveWhileServiceIsSilent_data() {
    // Whether the silent server sends its welcome line.
    QTest::addColumn<bool>("greets");
    QTest::addColumn<QStringList>("expectedBoxes");
    // Without a welcome the client never counts as connected, so only kUpdateNotConnectedText is
    // shown.
    QTest::newRow("accepts, never greets") << false << QStringList{kUpdateNotConnectedText};
    // With a welcome but no reply, the read times out; the box texts show that, then
    // kUpdateNoReplyText.
    QTest::newRow("greets, never answers")
        << true << QStringList{"Error receiving response: Read timed out.", kUpdateNoReplyText};
  }
  void windowStaysResponsiveWhileServiceIsSilent() {
    QFETCH(bool, greets);
    // The empty Answer sends nothing back, whatever the request.
    server_ = std::make_unique<ScriptedServer>([](const std::string&) { return Answer{}; }, 0, greets);
    client_ = std::make_unique<ControlClient>("localhost", server_->Port());
    ReadConfigReply(MakeConfigReply(DefaultReplyValues()), settings_);
    auto form = Window();
    // With a welcome the window can connect first, so the Update reaches the read.
    if (greets) {
      form->CheckConnection();
      QTRY_COMPARE_WITH_TIMEOUT(form->Controls().connectionText->text(), QStringLiteral("Connected"), 10000);
    }

    // Ticks every 10 ms while the event loop runs; its longest gap shows whether the window's wait
    // blocked the loop.
    LoopClock clock;
    // The user types while the window waits for the service.
    QTimer::singleShot(500, form.get(), [&] { QTest::keyClicks(form->Controls().interfaceAddressEdit, "9"); });
    form->Controls().multicastPortEdit->setText("5004");
    form->SendUpdate();
    // SendUpdate must return long before the Update gives up.
    const qint64 clickReturned = clock.Elapsed();
    Settle(*form);
    const qint64 waited = clock.Stop();
    const qint64 longestGap = clock.LongestGap();
    qInfo("silent service (greets %d): Update took %lld ms to give up, the click returned after %lld ms; "
          "%zu event-loop ticks meanwhile, longest gap %lld ms",
          int(greets), waited, clickReturned, clock.Ticks(), longestGap);

    // Judged against the wait itself: the loop never stood still for a fifth of it.
    QVERIFY2(longestGap * 5 < waited, qPrintable(QString("gap %1 ms of %2 ms").arg(longestGap).arg(waited)));
    // The call came back within a fifth of the whole wait.
    QVERIFY(clickReturned * 5 < waited);
    // The typed "9" is appended to 192.168.2.255.
    QCOMPARE(form->Controls().interfaceAddressEdit->text(), QStringLiteral("192.168.2.2559"));
    QStringList shown;
    for (const auto& text : BoxTexts()) shown << QString::fromStdString(text);
    QFETCH(QStringList, expectedBoxes);
    QCOMPARE(shown, expectedBoxes);
    QCOMPARE(form->Controls().connectionText->text(), QStringLiteral("WARNING: Not Connected To Server"));
    // The failed Update changes nothing in the copy.
    QCOMPARE(form->SettingsCopy().MulticastPort, 9876);
    // The Update button is enabled again once it gave up.
    QVERIFY(form->Controls().updateButton->isEnabled());
  }

  // --- about box and help ------------------------------------------------------------------

  void aboutBoxPosition_data() {
    // AboutBoxPosition centres the box on the main window. When that would put its left or top
    // within 39 pixels of the screen's right or bottom edge, it falls back to the main window's
    // own position.
    QTest::addColumn<QRect>("mainWindow");
    QTest::addColumn<QPoint>("expected");
    // Half the box is 139 by 87, with 175 / 2 truncated.
    const QSize box(278, 175);
    Q_UNUSED(box);
    // Screen 1024 x 768; main window 265 x 411 frame.
    QTest::newRow("centred") << QRect(100, 50, 265, 411) << QPoint(100 + 132 - 139, 50 + 205 - 87);
    // 267 / 2 and 413 / 2 truncate to 133 and 206.
    QTest::newRow("odd sizes truncate") << QRect(0, 0, 267, 413) << QPoint(133 - 139, 206 - 87);
    // A centred left of 984 is 40 pixels from the 1024-pixel edge and is kept.
    QTest::newRow("left exactly 40 from right edge") << QRect(984 - 132 + 139, 0, 265, 411) << QPoint(984, 205 - 87);
    // A centred left of 985 leaves 39 pixels, so the box takes the main window's top-left, (992,
    // 10).
    QTest::newRow("left 39 from right edge") << QRect(985 - 132 + 139, 10, 265, 411) << QPoint(985 - 132 + 139, 10);
    // A centred top of 729 leaves 39 pixels to the 768-pixel bottom, so the main window's top-left
    // is used.
    QTest::newRow("top 39 from bottom edge") << QRect(20, 729 - 205 + 87, 265, 411) << QPoint(20, 729 - 205 + 87);
  }
  void aboutBoxPosition() {
    QFETCH(QRect, mainWindow);
    // The screen size is passed in, so the result does not depend on the screen running the test.
    QTEST(AboutBoxPosition(mainWindow, QSize(278, 175), QSize(1024, 768)), "expected");
  }

  void aboutBoxContents() {
    auto form = Window();
    auto* box = new AboutBox(form.get());
    QCOMPARE(box->windowTitle(), QStringLiteral("About"));
    // The box has a fixed 278 by 175 size, the size the position rows assume.
    QCOMPARE(box->size(), QSize(278, 175));
    QCOMPARE(box->Controls().productLabel->text(), QStringLiteral("Quillmark Background Music Service"));
    QCOMPARE(box->Controls().versionLabel->text(), QStringLiteral("Version 1.20"));
    QCOMPARE(box->Controls().buildLabel->text(), QStringLiteral("Build 2a"));
    QCOMPARE(box->Controls().okButton->text(), QStringLiteral("OK"));
    // Placed on creation with the window's frame and its screen's size.
    QCOMPARE(box->pos(), AboutBoxPosition(form->frameGeometry(), box->size(), form->screen()->geometry().size()));
    // A QPointer becomes null when the object is deleted, which shows that OK freed the box.
    QPointer<AboutBox> watch(box);
    box->show();
    QTest::mouseClick(box->Controls().okButton, Qt::LeftButton);
    // Closing deletes the box.
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000);  // closing frees it
  }

  void aboutMenuBuildsNewBoxEachTime() {
    auto form = Window();
    // Two rounds: each must find a new box, since the previous one has been deleted.
    for (int round = 0; round < 2; ++round) {
      bool aboutShown = false;
      QTimer answer;
      // Finds the modal widget, records whether it is an AboutBox and closes it so ShowAbout can
      // return.
      QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget* shown = QApplication::activeModalWidget();
        if (shown == nullptr) return;
        answer.stop();
        aboutShown = qobject_cast<AboutBox*>(shown) != nullptr;
        shown->close();
      });
      answer.start(10);
      // Blocks until the box closes, so aboutShown is set when it returns.
      form->ShowAbout();
      QVERIFY(aboutShown);
      // The closed box is gone from the window's children before the next round.
      QTRY_VERIFY_WITH_TIMEOUT(form->findChildren<AboutBox*>().isEmpty(), 5000);
    }
  }

  void helpShowsFileOrWarns() {
    const QTemporaryDir dir;
    // An empty temporary folder, so the help file cannot be found there.
    const std::string emptyFolder = dir.path().toStdString() + "/";
    auto form = Window({}, emptyFolder);
    // The help file is zenthra.html in the program folder given to the window.
    QCOMPARE(form->HelpFilePath(), emptyFolder + "zenthra.html");
    form->ShowHelp();
    // A missing file shows the full path it looked for, at the window's top-left, and opens no
    // help window.
    QCOMPARE(BoxTexts(), std::vector<std::string>{"Unable to find help file: " + emptyFolder + "zenthra.html"});
    QCOMPARE(*boxes_[0].position, form->frameGeometry().topLeft());
    QVERIFY(form->findChild<HelpWindow*>() == nullptr);
    boxes_.clear();
    // The new window replaces the first, which is deleted.
    form = Window({}, std::string(TOLVANE_CONFIG_SOURCE_DIR) + "/");
    form->ShowHelp();
    QVERIFY(boxes_.empty());
    auto* help = form->findChild<HelpWindow*>();
    QVERIFY(help != nullptr && help->isVisible());
    // The help window shows the file's text.
    QVERIFY(help->Browser()->toPlainText().contains("Multicast Port"));
  }
};

// Creates the application object, runs every private slot with init and cleanup around each, and
// sets the exit code from the results.
QTEST_MAIN(TestConfig)
#include "test_config.moc"
