// The application server over real sockets (the test program runs in a private namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/stream_status.h"
#include "control/command_handlers.h"
#include "control/control_test.h"
#include "control/update_values.h"
#include "control/control_server.h"

namespace {

const std::string kWelcome =
    "<VXSERVER><VXOBJECT NAME=\"WELCOME\"></VXOBJECT><VXCOMMAND NAME=\"WELCOME\"></VXCOMMAND>"
    "<VERSION NUMBER=\"3.0\" ID=\"VXSNDCRD\"></VERSION></VXSERVER>";
const std::string kGetConfig =
    "<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"></VXCOMMAND>"
    "</VXAPPCLIENT>";
const std::string kDefaultConfigReply =
    "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"></VXCOMMAND>"
    "<REPLY OSTATUS=\"O\" MULTICASTIP=\"224.10.1.1\" MULTICASTPORT=\"9876\" INTERFACEIP=\"192.168.2.255\" "
    "TTL=\"128\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"160\" STREAMACTIVE=\"False\" AUDIOINPUT=\"\" "
    "AMPLIFICATION=\"100\" AUDIOFORMAT=\"0\" DEVICENAME=\"Default Recording Device\" STREAMSTATE=\"Off\"/></VXAPPSERVER>";
const std::string kSuccess = "<STATUS OSTATUS=\"0\"></STATUS>";
const std::string kInvalid =
    "<STATUS OSTATUS=\"E\" CODE=\"-1001\" MESSAGE=\"WARNING: Invalid settings\"></STATUS>";
const std::string kUnableToUpdate =
    "<STATUS OSTATUS=\"E\" CODE=\"-1002\" MESSAGE=\"WARNING: Unable to update settings\"></STATUS>";

std::string Reply(const std::string& object, const std::string& command, const std::string& result) {
  return "<VXAPPSERVER><VXOBJECT NAME=\"" + object + "\"></VXOBJECT><VXCOMMAND NAME=\"" + command +
         "\"></VXCOMMAND>" + result + "</VXAPPSERVER>";
}

// An UPDATESETTINGS line as the configuration program writes it (its own LF included).
std::string Update(const std::vector<std::string>& values) {
  std::string p;
  for (std::size_t i = 0; i < values.size(); ++i)
    p += std::string(" ") + kUpdateParameterNames[i] + "=\"" + values[i] + "\"";
  return "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"UPDATESETTINGS\"/><PARAMETERS" + p +
         "/></VXAPPCLIENT>\n";
}
std::string Toggle(const std::string& value) {
  return "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"TOGGLESTREAMING\"/>"
         "<PARAMETERS STREAMACTIVE=\"" + value + "\"/></VXAPPCLIENT>\n";
}

class AppServer : public ::testing::Test {
protected:
  RequestProcessor Processor() {
    return [this](const std::string& line, std::string& reply) { return folder.Handlers().ProcessRequest(line, reply); };
  }
  void SetUp() override {
    server = std::make_unique<ControlServer>(Processor(), 0);
    server->Clients = std::make_unique<ClientList>();
    server->InitServer();
    port = server->Port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (server) server->SetActive(false);
    server.reset();
  }
  // A welcomed client.
  std::unique_ptr<TestClient> Client() {
    auto c = std::make_unique<TestClient>();
    EXPECT_TRUE(c->Connect(port));
    EXPECT_EQ(c->Line(), kWelcome);
    return c;
  }

  ServiceFolder folder;
  std::unique_ptr<ControlServer> server;
  std::uint16_t port = 0;
};

TEST_F(AppServer, WelcomeIsTheFirstLineByteForByte) {
  TestClient c;
  ASSERT_TRUE(c.Connect(port));
  // ReadLine() hands back the line with its CR LF, so this checks the terminator bytes as well;
  // Line(), used in Client(), is compared without them.
  EXPECT_EQ(c.ReadLine(), kWelcome + "\r\n");
  // The log can lag behind the bytes on the socket, so the test waits for the last expected
  // message before it takes the snapshot.
  EXPECT_TRUE(folder.WaitForMessage("Sending welcome"));
  const auto m = folder.Messages();
  // The whole log is compared, so a connection must produce exactly these four messages, in this
  // order, and nothing else.
  EXPECT_EQ(m, (std::vector<std::string>{"Client connecting", "Adding client", "Client added", "Sending welcome"}));
}

TEST_F(AppServer, ConfigReplyForTheDefaultsByteForByteAndItsLogLines) {
  auto c = Client();
  c->Send(kGetConfig + "\r\n");
  EXPECT_EQ(c->ReadLine(), kDefaultConfigReply + "\r\n");
  // The REPLY element alone, from "<REPLY" up to but not including "</VXAPPSERVER>", is what the
  // log shows before the envelope is put around it.
  const std::string replyElement = kDefaultConfigReply.substr(kDefaultConfigReply.find("<REPLY"),
                                                              kDefaultConfigReply.find("</VXAPPSERVER>") -
                                                                  kDefaultConfigReply.find("<REPLY"));
  ASSERT_TRUE(folder.WaitForMessage("Sending response: " + kDefaultConfigReply));
  const auto m = folder.Messages();
  // The connection messages come first, so only the last four are compared; the wait above ensures
  // there are at least four.
  const std::vector<std::string> tail(m.end() - 4, m.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Processing command", "MainFunctions: Getting configuration from server",
                                            "Processing response: " + replyElement,
                                            "Sending response: " + kDefaultConfigReply}));
}

TEST_F(AppServer, RequestsAndTheirReplies) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // All cases run in order on one connection, so none of them may close it. Each covers a
  // different path. A lowercase command name, a second object name and GETAUDIODEVICES all get a
  // bare success. A missing PARAMETERS element gets kInvalid. So do a non-numeric value at index
  // 6, only nine values, and "yes" at index 7.
  const std::vector<Case> cases = {
      {"<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"getconfigsettings\"/></VXAPPCLIENT>",
       Reply("MAIN", "getconfigsettings", kSuccess)},
      {"<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETAUDIODEVICES\"/></VXAPPCLIENT>",
       Reply("MAIN", "GETAUDIODEVICES", kSuccess)},
      {"<VXAPPCLIENT><VXOBJECT NAME=\"OTHER\"/><VXCOMMAND NAME=\"UPDATESETTINGS\"/></VXAPPCLIENT>",
       Reply("OTHER", "UPDATESETTINGS", kSuccess)},
      {"<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"TOGGLESTREAMING\"/></VXAPPCLIENT>",
       Reply("MAIN", "TOGGLESTREAMING", kInvalid)},
      {"<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"UPDATESETTINGS\"/></VXAPPCLIENT>",
       Reply("MAIN", "UPDATESETTINGS", kInvalid)},
      {Update(With(kDefaultUpdateValues, 6, "abc")), Reply("MAIN", "UPDATESETTINGS", kInvalid)},
      {Update(std::vector<std::string>(kDefaultUpdateValues.begin(), kDefaultUpdateValues.begin() + 9)),
       Reply("MAIN", "UPDATESETTINGS", kInvalid)},
      {Update(With(kDefaultUpdateValues, 7, "yes")), Reply("MAIN", "UPDATESETTINGS", kInvalid)},
      {Toggle("yes"), Reply("MAIN", "TOGGLESTREAMING", kInvalid)},
      // Names the reply repeats come back escaped, so the reply stays readable XML.
      {"<VXAPPCLIENT><VXOBJECT NAME=\"M&amp;&quot;&lt;\"/><VXCOMMAND NAME=\"a&gt;b\"/></VXAPPCLIENT>",
       Reply("M&amp;&quot;&lt;", "a&gt;b", kSuccess)},
      // A line break inside a name comes back as a reference, so the reply stays one line.
      {"<VXAPPCLIENT><VXOBJECT NAME=\"MA&#10;IN\"/><VXCOMMAND NAME=\"X&#13;Y\"/></VXAPPCLIENT>",
       Reply("MA&#10;IN", "X&#13;Y", kSuccess)},
      // Names in other attributes or elements do not matter, only positions do.
      {"<VXAPPCLIENT><X Y=\"MAIN\"/><Z W=\"GETCONFIGSETTINGS\" NAME=\"NO\"/></VXAPPCLIENT>",
       "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"></VXCOMMAND>" +
           kDefaultConfigReply.substr(kDefaultConfigReply.find("<REPLY"))},
  };
  auto c = Client();
  // The request is streamed with a failing case, so a mismatch shows which of the cases it was.
  for (const auto& t : cases) EXPECT_EQ(c->Exchange(t.request), t.reply) << t.request;
  // None of them changed the file.
  EXPECT_FALSE(folder.SettingsExists());
}

TEST_F(AppServer, BadPacketSizeLeavesTheFileUntouched) {
  // The comment line and the CR LF endings make the file differ from anything the server would
  // write, so the byte comparison catches any rewrite, even one that keeps PacketSize at 160.
  folder.folder().Write(kSettingsFileName, "[Main]\r\nPacketSize=160\r\n; note\r\n");
  const std::string before = folder.SettingsText();
  auto c = Client();
  EXPECT_EQ(c->Exchange(Update(With(kDefaultUpdateValues, 6, "abc"))), Reply("MAIN", "UPDATESETTINGS", kInvalid));
  // The config reply still shows the defaults, so the rejected value changed nothing in memory
  // either.
  EXPECT_EQ(c->Exchange(kGetConfig), kDefaultConfigReply);
  EXPECT_EQ(folder.SettingsText(), before);
}

TEST_F(AppServer, AcceptedUpdatesShowInTheNextConfigReply) {
  auto c = Client();
  // Ten attributes: DEVICENAME becomes empty.
  EXPECT_EQ(c->Exchange(Update(std::vector<std::string>(kDefaultUpdateValues.begin(), kDefaultUpdateValues.begin() + 10))),
            Reply("MAIN", "UPDATESETTINGS", kSuccess));
  std::string r = c->Exchange(kGetConfig);
  EXPECT_NE(r.find("DEVICENAME=\"\" STREAMSTATE="), std::string::npos) << r;
  // "band" is not "BAND": the filter becomes NOISE.
  EXPECT_EQ(c->Exchange(Update(With(kDefaultUpdateValues, 5, "band"))), Reply("MAIN", "UPDATESETTINGS", kSuccess));
  r = c->Exchange(kGetConfig);
  EXPECT_NE(r.find("AUDIOFILTER=\"NOISE\""), std::string::npos) << r;
  // The file spells the filter differently from the reply: "afNoise" on disk, "NOISE" on the wire.
  EXPECT_NE(folder.SettingsText().find("AudioFilter=afNoise"), std::string::npos);
  // Each round first switches streaming off with Toggle, so a True in the reply can only come from
  // that round's value at index 7.
  for (const char* on : {"1", "true", "TRUE"}) {
    ASSERT_EQ(c->Exchange(Toggle("False")), Reply("MAIN", "TOGGLESTREAMING", kSuccess));
    ASSERT_EQ(c->Exchange(Update(With(kDefaultUpdateValues, 7, on))), Reply("MAIN", "UPDATESETTINGS", kSuccess)) << on;
    r = c->Exchange(kGetConfig);
    EXPECT_NE(r.find("STREAMACTIVE=\"True\""), std::string::npos) << on << r;
  }
  // A character outside ASCII arrives whole, as raw UTF-8 or as a character reference, and goes
  // back out as a reference; the file holds it in UTF-8.
  for (const char* sent : {"Ger\xC3\xA4t", "Ger&#228;t", "Ger&#xE4;t"}) {
    // Writing "x" first means a round cannot pass on the value left over from the round before.
    ASSERT_EQ(c->Exchange(Update(With(kDefaultUpdateValues, 11, "x"))), Reply("MAIN", "UPDATESETTINGS", kSuccess));
    ASSERT_EQ(c->Exchange(Update(With(kDefaultUpdateValues, 11, sent))), Reply("MAIN", "UPDATESETTINGS", kSuccess)) << sent;
    r = c->Exchange(kGetConfig);
    EXPECT_NE(r.find("DEVICENAME=\"Ger&#228;t\""), std::string::npos) << sent << r;
    // The trailing "\n" checks that the stored value ends right after the UTF-8 bytes and that the
    // line ends in LF alone.
    EXPECT_NE(folder.SettingsText().find("DeviceName=Ger\xC3\xA4t\n"), std::string::npos) << sent;
  }
  // A control character, however written, is refused: a reference to NUL does not cut the
  // value short.
  for (const char* sent : {"x&#0;y", "x&#x0;y", "x&#x1b;y", "x&#9;y", "x\ty", "x&#13;y"}) {
    // Every spelling is answered kInvalid, a literal tab included, and the check below shows that
    // the earlier device name is kept.
    EXPECT_EQ(c->Exchange(Update(With(kDefaultUpdateValues, 11, sent))), Reply("MAIN", "UPDATESETTINGS", kInvalid)) << sent;
    r = c->Exchange(kGetConfig);
    EXPECT_NE(r.find("DEVICENAME=\"Ger&#228;t\""), std::string::npos) << sent << r;
  }
}

TEST_F(AppServer, RequestFollowedByAnEmptyLineGetsOneReply) {
  auto c = Client();
  c->Send(Toggle("True") + "\r\n");  // the request's own LF, then CR LF: an empty line follows
  c->Send("\r\n12345\r\n");           // short lines are ignored as well
  c->Send(kGetConfig + "\r\n");
  // Exactly one reply comes for the toggle; if the empty line or "12345" were answered, that reply
  // would be read here in place of the config reply.
  EXPECT_EQ(c->Line(), Reply("MAIN", "TOGGLESTREAMING", kSuccess));
  const std::string next = c->Line();
  // rfind with position 0 works as a starts-with test; only the envelope prefix is checked, since
  // the streaming state has just changed.
  EXPECT_EQ(next.rfind("<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"GETCONFIGSETTINGS\">", 0), 0u)
      << next;
}

TEST_F(AppServer, ReplyRootIsNotAnsweredAndTheConnectionGoesOn) {
  auto c = Client();
  // A line rooted in VXAPPSERVER gets no reply; if it did, the next Exchange would read that reply
  // instead of the config.
  c->Send(Reply("MAIN", "GETCONFIGSETTINGS", kSuccess) + "\r\n");
  EXPECT_EQ(c->Exchange(kGetConfig), kDefaultConfigReply);
}

TEST_F(AppServer, UnknownCommandIsLoggedWithAnEmptyResponse) {
  auto c = Client();
  // An unknown command is still answered with success and an empty result inside the usual
  // envelope.
  EXPECT_EQ(c->Exchange("<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"FLY\"/></VXAPPCLIENT>"),
            Reply("MAIN", "FLY", kSuccess));
  EXPECT_TRUE(folder.WaitForMessage("Processing response: "));  // the log is written behind the reply
}

TEST_F(AppServer, BrokenRequestsCloseTheConnectionWithoutReply) {
  struct Case {
    std::string line;
    std::string logged;  // a line that must be in the log
  };
  // An empty logged text means only the exception line is checked for that case; only the OTHER
  // case has to log the node count text with the request appended.
  const std::vector<Case> cases = {
      {"these are just some plain words", ""},
      {"<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"></VXOBJECT></VXAPPCLIENT>", ""},
      {"<VXAPPCLIENT><VXOBJECT NAME=\"OTHER\"></VXOBJECT></VXAPPCLIENT>",
       "Unexpected XML response from server. Node count less than 2."
       "<VXAPPCLIENT><VXOBJECT NAME=\"OTHER\"></VXOBJECT></VXAPPCLIENT>"},
      {"<VXAPPCLIENT></VXAPPCLIENT>", ""},
      {"<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\">", ""},
  };
  // This is a running total: each broken line must add exactly one "Application server exception:
  // " message, and WaitFor polls until the count matches.
  std::size_t exceptions = 0;
  for (const auto& t : cases) {
    // A new client is needed for each case, because a broken line closes the connection it arrived
    // on.
    auto c = Client();
    c->Send(t.line + "\r\n");
    std::string received;
    EXPECT_TRUE(c->ReadUntilClosed(received)) << t.line;
    EXPECT_EQ(received, "") << t.line;
    ++exceptions;
    EXPECT_TRUE(WaitFor([&] { return folder.CountStartingWith("Application server exception: ") == exceptions; }))
        << t.line;
    if (!t.logged.empty()) {
      EXPECT_TRUE(folder.HasMessage(t.logged)) << t.line;
    }
  }
  // The server goes on serving.
  auto c = Client();
  // A fresh client is still answered after the five closures.
  EXPECT_EQ(c->Exchange(kGetConfig), kDefaultConfigReply);
}

TEST_F(AppServer, ClientsNotAt127001AreTurnedAwayBeforeAnyByte) {
  {
    TestClient c;
    ASSERT_TRUE(c.Connect(port, "127.0.0.2"));
    std::string received;
    EXPECT_TRUE(c.ReadUntilClosed(received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(folder.WaitForMessage(
        "Unauthorized client.  Client is not on local machine. Client is at 127.0.0.2. Disconnecting client"));
  }
  {
    TestClient c;
    // The IPv6 loopback is refused in the same way, with the address logged as "::1".
    ASSERT_TRUE(c.Connect6(port)) << "IPv6 loopback in the test namespace";
    std::string received;
    EXPECT_TRUE(c.ReadUntilClosed(received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(folder.WaitForMessage(
        "Unauthorized client.  Client is not on local machine. Client is at ::1. Disconnecting client"));
  }
  // Both refused clients were logged as connecting but never as being added, and the registry
  // stays empty: the refusal comes before registration.
  EXPECT_EQ(folder.CountStartingWith("Client connecting"), 2u);
  EXPECT_EQ(folder.CountStartingWith("Adding client"), 0u);
  EXPECT_TRUE(server->RegisteredClients().empty());
}

TEST_F(AppServer, ReadOnlySettingsFileAnswersUnableToUpdate) {
  folder.MakeSettingsReadOnly();
  const std::string before = folder.SettingsText();
  auto c = Client();
  // Index 2 is set to "5004"; the write fails on the read-only file.
  EXPECT_EQ(c->Exchange(Update(With(kDefaultUpdateValues, 2, "5004"))), Reply("MAIN", "UPDATESETTINGS", kUnableToUpdate));
  // The port in memory stays 9876 after the failed save, and the assertion below checks that no
  // restart was requested.
  EXPECT_NE(c->Exchange(kGetConfig).find("MULTICASTPORT=\"9876\""), std::string::npos);
  EXPECT_FALSE(folder.restartRequested);
  // Switching the stream on is answered as well, and the connection stays usable.
  EXPECT_EQ(c->Exchange(Toggle("True")), Reply("MAIN", "TOGGLESTREAMING", kUnableToUpdate));
  // The toggle reports kUnableToUpdate, yet the config reply shows the stream as active, while the
  // file bytes stay unchanged.
  EXPECT_NE(c->Exchange(kGetConfig).find("STREAMACTIVE=\"True\""), std::string::npos);
  EXPECT_EQ(folder.SettingsText(), before);
}

TEST_F(AppServer, OverLongLineEndsThatConnectionOnly) {
  // A second client is opened first, so the test can show that the overlong line closes only its
  // own connection.
  auto other = Client();
  auto c = Client();
  // A request of exactly 16384 characters is still read.
  std::string padded = "<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"NOOP\" PAD=\"\"/></VXAPPCLIENT>";
  // Example: the insert adds kMaxLineLength minus the current size in 'p' characters inside the
  // PAD value, so the request is exactly kMaxLineLength long.
  padded.insert(padded.find("PAD=\"") + 5, std::string(kMaxLineLength - padded.size(), 'p'));
  ASSERT_EQ(padded.size(), 16384u);
  EXPECT_EQ(c->Exchange(padded), Reply("MAIN", "NOOP", kSuccess));
  // One character more is a read error: logged once, and the connection is closed.
  c->Send(std::string(kMaxLineLength + 1, 'x') + "\r\n" + kGetConfig + "\r\n");
  std::string received;
  EXPECT_TRUE(c->ReadUntilClosed(received));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(folder.WaitForMessage("Error reading stream: Max line length exceeded."));
  EXPECT_EQ(other->Exchange(kGetConfig), kDefaultConfigReply);
  // Only one read error is logged, although more bytes followed on the closed connection.
  EXPECT_EQ(folder.CountStartingWith("Error reading stream: "), 1u);
}

TEST_F(AppServer, ClientClosingLeavesOneReadErrorLine) {
  {
    // The client is destroyed at the end of this block, which closes its side of the connection.
    auto c = Client();
    EXPECT_EQ(c->Exchange(kGetConfig), kDefaultConfigReply);
  }
  // A normal close by the client is logged as a read error with this text, and it is the only
  // message starting with "Error" in this test.
  ASSERT_TRUE(folder.WaitForMessage("Error reading stream: Connection Closed Gracefully."));
  // Removal from the registry happens after the close, so the test polls for it.
  ASSERT_TRUE(WaitFor([&] { return server->RegisteredClients().empty(); }));
  auto c = Client();  // a later client is greeted as usual
  EXPECT_EQ(c->Exchange(kGetConfig), kDefaultConfigReply);
  EXPECT_EQ(folder.CountStartingWith("Error"), 1u);
  EXPECT_EQ(folder.CountStartingWith("Application server exception"), 0u);
  EXPECT_EQ(folder.CountStartingWith("Invalid status"), 0u);
}

TEST_F(AppServer, TwoClientsAtOnceBothGetAnswersAndTheRegistryKeepsTheLaterOne) {
  auto first = Client();
  auto second = Client();
  EXPECT_EQ(server->RegisteredClients(), std::vector<std::string>{"127.0.0.1"});
  // Requests from both, interleaved, with both connections open.
  for (int i = 0; i < 5; ++i) {
    // Both requests are written before either reply is read, so the server must answer both
    // connections while both are open.
    first->Send(Toggle(i % 2 ? "True" : "False") + "\r\n");
    second->Send(kGetConfig + "\r\n");
    EXPECT_EQ(first->Line(), Reply("MAIN", "TOGGLESTREAMING", kSuccess));
    EXPECT_EQ(second->Line().rfind("<VXAPPSERVER>", 0), 0u);
  }
  // The later record leaves with its connection; the earlier one was already out of the list.
  second.reset();
  // The list empties once the later client leaves, although the first client is still connected
  // and is served below.
  EXPECT_TRUE(WaitFor([&] { return server->RegisteredClients().empty(); }));
  EXPECT_EQ(first->Exchange(kGetConfig).rfind("<VXAPPSERVER>", 0), 0u);
  first.reset();
  // Each closed client adds one read error line, so two in all.
  EXPECT_TRUE(WaitFor([&] { return folder.CountStartingWith("Error reading stream: ") == 2; }));
  EXPECT_TRUE(server->RegisteredClients().empty());
}

TEST_F(AppServer, SwitchingOffClosesConnectionsAndReleasesPortForANewServer) {
  auto c = Client();
  // Switching off closes the open connection from the server's side without sending any bytes.
  server->SetActive(false);
  std::string received;
  EXPECT_TRUE(c->ReadUntilClosed(received));
  EXPECT_EQ(received, "");
  // A new server on the same fixed port starts without throwing, which shows the old socket
  // released the port.
  ControlServer again(Processor(), port);
  again.Clients = std::make_unique<ClientList>();
  ASSERT_NO_THROW(again.InitServer());
  TestClient d;
  ASSERT_TRUE(d.Connect(port));
  EXPECT_EQ(d.Line(), kWelcome);
}

TEST_F(AppServer, PortInUseFailsToStart) {
  // The fixture's server still holds this port, so InitServer throws std::system_error.
  ControlServer second(Processor(), port);
  second.Clients = std::make_unique<ClientList>();
  EXPECT_THROW(second.InitServer(), std::system_error);
}

TEST_F(AppServer, StartedLineIsClosedAfterTheTimeLimitWhileAnIdleClientStays) {
  // The same server with a short limit, so the test does not wait the full time.
  server->SetActive(false);
  // The third argument sets the limit for finishing a request line, here 2 s; the old server was
  // switched off before the assignment destroys it.
  server = std::make_unique<ControlServer>(Processor(), 0, std::chrono::seconds(2));
  server->Clients = std::make_unique<ClientList>();
  server->InitServer();
  port = server->Port();

  auto idle = Client();
  EXPECT_EQ(idle->Exchange(kGetConfig), kDefaultConfigReply);
  auto half = Client();
  // This line has no terminator, so it stays unfinished until the limit closes the connection.
  ASSERT_TRUE(half->Send("<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/>"));
  std::string received;
  EXPECT_TRUE(half->ReadUntilClosed(received));  // the guard time-out is 10 s
  EXPECT_EQ(received, "");
  EXPECT_TRUE(folder.WaitForMessage(
      "Client did not finish its request line within 2 seconds. Disconnecting client"));
  // The idle client has been silent longer than the closed one and is still served.
  EXPECT_EQ(idle->Exchange(kGetConfig), kDefaultConfigReply);
  // A line finished in pieces, each pause shorter than the limit in sum, is answered.
  auto slow = Client();
  ASSERT_TRUE(slow->Send(kGetConfig.substr(0, 20)));
  // A 500 ms pause is well below the 2 s limit, so this line must be answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(slow->Exchange(kGetConfig.substr(20)), kDefaultConfigReply);
  // Only the half-sent line was cut off, and no read error was logged for it.
  EXPECT_EQ(folder.CountStartingWith("Client did not finish"), 1u);
  EXPECT_EQ(folder.CountStartingWith("Error reading stream: "), 0u);
}

TEST_F(AppServer, ClientsOverTheCapAreClosedAtOnceAndLoggedOnce) {
  std::vector<std::unique_ptr<TestClient>> held;
  // This fills the server up to kMaxConnections welcomed clients.
  for (std::size_t i = 0; i < kMaxConnections; ++i) held.push_back(Client());
  EXPECT_EQ(server->ConnectionCount(), kMaxConnections);
  for (int i = 0; i < 5; ++i) {
    TestClient over;
    ASSERT_TRUE(over.Connect(port));
    std::string received;
    EXPECT_TRUE(over.ReadUntilClosed(received));
    EXPECT_EQ(received, "");
  }
  // Five refused clients produce a single log line.
  EXPECT_TRUE(folder.WaitForMessage("Too many clients: 256 are served already. Disconnecting client"));
  EXPECT_EQ(folder.CountStartingWith("Too many clients"), 1u);
  // The held ones are served all the while.
  EXPECT_EQ(held.front()->Exchange(kGetConfig), kDefaultConfigReply);
  EXPECT_EQ(held.back()->Exchange(kGetConfig), kDefaultConfigReply);
  // One leaves: its place is free for the next client.
  held.pop_back();
  // A slot is freed only after the server notices the close, so the test polls before connecting
  // again.
  ASSERT_TRUE(WaitFor([&] { return server->ConnectionCount() < kMaxConnections; }));
  auto next = Client();
  EXPECT_EQ(next->Exchange(kGetConfig), kDefaultConfigReply);
}

TEST_F(AppServer, ClientsConnectingAtOnceLeaveOneRecord) {
  for (int round = 0; round < 5; ++round) {
    // Sixteen threads connect at the same time; each reads its welcome line, so every connection
    // has been accepted before the registry is checked.
    std::vector<std::unique_ptr<TestClient>> clients(16);
    std::vector<std::thread> threads;
    for (auto& c : clients)
      threads.emplace_back([&c, this] {
        c = std::make_unique<TestClient>();
        c->Connect(port);
        c->Line();
      });
    for (auto& t : threads) t.join();
    // However the connections race, the registry keeps a single record for the shared address.
    EXPECT_EQ(server->RegisteredClients(), std::vector<std::string>{"127.0.0.1"}) << round;
    clients.clear();
    ASSERT_TRUE(WaitFor([&] { return server->RegisteredClients().empty(); }));
  }
}

}  // namespace
