/*
 * Checks the text protocol shared by the service and its clients, from raw bytes to typed values.
 * On the sending side, FrameLine turns every non-ASCII character into a decimal character
 * reference and adds CRLF, so each message is one 7-bit ASCII line. On the receiving side,
 * LineSplitter cuts lines, FromWireText passes valid UTF-8 through, and ParseMessage builds a
 * pugixml document. RecognizeReply then finds the result element, and ChildAt and AttributeAt read
 * elements and attributes by position counting from 1; the stream status is the one element read
 * by name. Several tests run the whole chain (build, frame, parse, read back) and compare the
 * result with the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/protocol.h"

namespace {

// One framing case: in is the UTF-8 text given to the encoder, and out is the ASCII it must
// produce. The empty pair checks that nothing is added to empty input.
struct TextCase {
  std::string in;
  std::string out;
};

// EncodeNonAscii leaves every byte below 0x80 as it is, XML specials included, so escaping is not
// its job. Each valid UTF-8 sequence of two to four bytes becomes one decimal reference to its
// code point. Each byte that cannot start or finish a valid character becomes &#65533; on its own,
// such as a lone lead byte or each of the three bytes of an encoded surrogate.
TEST(ProtocolFraming, SenderWritesEveryCharacterAboveAsciiAsCharacterReference) {
  const std::vector<TextCase> cases = {
      {"plain ASCII <&>\"'", "plain ASCII <&>\"'"},
      {"Ger\xC3\xA4t", "Ger&#228;t"},                    // two-byte character
      {"\xE2\x82\xAC 5", "&#8364; 5"},                   // three-byte character
      {"\xF0\x9F\x98\x80!", "&#128512;!"},               // four-byte character
      {"a\xFF" "b", "a&#65533;b"},                       // stray byte
      {"\xC3", "&#65533;"},                              // cut sequence
      {"\xED\xA0\x80", "&#65533;&#65533;&#65533;"},      // a surrogate is no character
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "&#228;&#246;&#252;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeNonAscii(c.in), c.out) << c.in;
    // FrameLine is the same encoding followed by CRLF, so the line gains its terminator and
    // nothing else changes.
    EXPECT_EQ(FrameLine(c.in), c.out + "\r\n") << c.in;
  }
}

// What a client of the older framing sent back for a name: "?" for each character.
TEST(ProtocolFraming, QuestionMarkFormOfAnOlderClient) {
  // ToWireText gives one '?' per whole character, so three two-byte sequences become three marks,
  // not six. A stray or cut byte also counts as one.
  const std::vector<TextCase> cases = {
      {"plain ASCII <&>\"'", "plain ASCII <&>\"'"},
      {"Ger\xC3\xA4t", "Ger?t"},
      {"\xE2\x82\xAC 5", "? 5"},
      {"\xF0\x9F\x8E\xB5!", "?!"},
      {"a\xFF" "b", "a?b"},
      {"\xC3", "?"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "???"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToWireText(c.in), c.out) << c.in;
}

// FromWireText passes well-formed UTF-8 through byte for byte. It writes the three-byte
// replacement sequence once per byte it cannot place: a lead byte without its continuation gives
// one, and the two bytes of an overlong form give two because neither is accepted as part of a
// character.
TEST(ProtocolFraming, ReceiverKeepsUtf8AndReplacesOtherHighBytes) {
  EXPECT_EQ(FromWireText("abc"), "abc");
  EXPECT_EQ(FromWireText("Ger\xC3\xA4t"), "Ger\xC3\xA4t");
  EXPECT_EQ(FromWireText("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(FromWireText("\x80"), "\xEF\xBF\xBD");
  EXPECT_EQ(FromWireText("a\xC3" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(FromWireText("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
  // 0x7F is below 0x80, so this check treats it as ASCII and keeps it, although it is a control
  // character.
  EXPECT_EQ(FromWireText(std::string(1, '\x7F')), "\x7F");
}

// Every name the writer can give comes back whole through a line of 7-bit ASCII.
TEST(ProtocolFraming, NamesTravelWholeAsCharacterReferences) {
  // The names include non-ASCII characters of two, three and four bytes next to XML specials, a
  // raw TAB, a name made only of two-byte characters and a raw 0x7F byte.
  const std::vector<std::string> names = {"Monitor of Mikrof\xC3\xB6n", "\xE2\x82\xAC \xF0\x9F\x98\x80 <&>\"'",
                                          "Tab\there", "\xD0\x9C\xD0\xB8\xD0\xBA", "x\x7Fy"};
  // The reply is built as the service sends it: BuildDeviceListReply escapes the specials so the
  // list stays XML, and FrameLine then replaces everything above ASCII.
  const std::string line = FrameLine(BuildReply("MAIN", kCmdListAudioDevices, BuildDeviceListReply(names)));
  // Every byte, CRLF included, must be below 0x80 for the line to count as ASCII only.
  for (char c : line) ASSERT_LT(static_cast<unsigned char>(c), 0x80u) << line;
  // The first name keeps its ASCII part and gets a decimal reference for its single non-ASCII
  // character, rather than a '?'.
  EXPECT_NE(line.find("Mikrof&#246;n"), std::string::npos) << line;
  pugi::xml_document doc;
  std::string error;
  // The two terminator bytes are cut off before the parse, as LineSplitter would do. FromWireText
  // leaves the ASCII references alone and the XML parse resolves them back to UTF-8.
  ASSERT_TRUE(ParseMessage(FromWireText(line.substr(0, line.size() - 2)), doc, error)) << error;
  std::vector<std::string> read;
  // The list must come back in order and unchanged, so no name lost its TAB or 0x7F byte on the
  // way.
  ASSERT_TRUE(ReadDeviceList(RecognizeReply(doc, kCmdListAudioDevices), read));
  EXPECT_EQ(read, names);
}

// A request value holds what was written, control characters included however they were
// written, so that the value checks see them: nothing is cut off at a NUL, and nothing is
// turned into a space.
TEST(ProtocolFraming, RequestValuesKeepEveryCharacterAsWritten) {
  // attribute is pasted raw between the quotes of attribute A, so references and raw bytes in it
  // reach the parser unchanged.
  struct Case {
    std::string attribute;  // as it stands in the line
    std::string value;      // what the reader gives
  };
  // Every unusable code point is read as this one byte: a NUL reference in any spelling, a raw
  // NUL, a surrogate, anything beyond U+10FFFF, and a number too large to hold. The value
  // therefore stays whole at that spot, and the value checks still see a control character.
  const std::string sub = "\x1A";
  // Other control characters are kept as the characters they name, CR and LF included, and &#x85;
  // becomes its two-byte UTF-8 form. Decimal and hex references name the same character with any
  // number of leading zeros and either case of x.
  const std::vector<Case> cases = {
      {"x&#0;y", "x" + sub + "y"},
      {"x&#00000;y", "x" + sub + "y"},
      {"x&#x0;y", "x" + sub + "y"},
      {"x&#X00;y", "x" + sub + "y"},
      {std::string("x\0y", 3), "x" + sub + "y"},  // a raw NUL byte
      {"x&#xD800;y", "x" + sub + "y"},              // a surrogate
      {"x&#1114112;y", "x" + sub + "y"},            // beyond U+10FFFF
      {"x&#99999999999999999999;y", "x" + sub + "y"},
      {"x&#x1b;y", "x\x1By"},
      {"x&#9;y", "x\ty"},
      {"x\ty", "x\ty"},                              // a raw TAB stays a TAB
      {"x&#13;&#10;y", "x\r\ny"},
      {"x&#127;y", "x\x7Fy"},
      {"x&#x85;y", "x\xC2\x85y"},
      {"Mikrof&#246;n", "Mikrof\xC3\xB6n"},
      {"Mikrof&#xF6;n", "Mikrof\xC3\xB6n"},
      {"Mikrof\xC3\xB6n", "Mikrof\xC3\xB6n"},      // raw UTF-8
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"a&#;b &#x; &#12", "a&#;b &#x; &#12"},           // not references: as they stand
      {"&amp;#0;", "&#0;"},                           // an escaped ampersand is text
  };
  for (const auto& c : cases) {
    // The root has three children, so PARAMETERS is child 3 for ChildAt, which counts from 1.
    // Attribute B follows A to show that reading goes on past a replaced character.
    const std::string line = "<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"X\"/><PARAMETERS A=\"" +
                             c.attribute + "\" B=\"after\"/></VXAPPCLIENT>";
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(ParseMessage(line, doc, error)) << c.attribute << ": " << error;
    const pugi::xml_node params = ChildAt(doc.document_element(), 3);
    // AttributeAt also counts from 1: A is attribute 1 and B is attribute 2.
    EXPECT_EQ(AttributeAt(params, 1), c.value) << c.attribute;
    // B must come through whole, so a NUL in A cut off neither the attribute nor the element.
    EXPECT_EQ(AttributeAt(params, 2), "after") << c.attribute;
  }
}

// Drains the splitter: collects every complete line now buffered and stops at the first other
// result. A needMore ends the call quietly, while tooLong also sets the flag; bytes of an
// unfinished line stay in the splitter for the next Append.
std::vector<std::string> SplitAll(LineSplitter& s, bool& tooLong) {
  std::vector<std::string> lines;
  std::string l;
  tooLong = false;
  while (true) {
    const auto r = s.Next(l);
    if (r == LineSplitter::SplitResult::line) {
      lines.push_back(l);
      continue;
    }
    // Any result other than line ends the loop; only tooLong is reported, since needMore is the
    // normal end.
    tooLong = r == LineSplitter::SplitResult::tooLong;
    return lines;
  }
}

// Only LF ends a line, and one CR right before it is dropped. So a second CR stays in the line, a
// CR without an LF after it is plain content, and an LF alone gives an empty line. Pending counts
// the waiting bytes: 7 for partial, and 4 for two plus CR, because that CR cannot be judged until
// the next byte arrives.
TEST(ProtocolFraming, LinesEndAtLfWithOneCrDropped) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"a\r\n", {"a"}, 0},
      {"a\n", {"a"}, 0},
      {"a\r\r\n", {"a\r"}, 0},
      {"a\nb\r\n\r\n", {"a", "b", ""}, 0},
      {"<X/>\n\r\n", {"<X/>", ""}, 0},
      {"a\rb\n", {"a\rb"}, 0},
      {"partial", {}, 7},
      {"one\r\ntwo\r", {"one"}, 4},
  };
  for (const auto& c : cases) {
    // A fresh splitter for each case, so pending bytes of one case never reach the next.
    LineSplitter s;
    s.Append(c.bytes);
    bool tooLong = false;
    EXPECT_EQ(SplitAll(s, tooLong), c.lines) << c.bytes;
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(s.Pending(), c.pending) << c.bytes;
  }
}

// Feeding one byte at a time checks that partial lines survive across Append calls. The CR of CRLF
// arrives alone, is held, and is then dropped rather than kept as content.
TEST(ProtocolFraming, LineArrivingByteByByteIsWhole) {
  LineSplitter s;
  const std::string text = "<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/></VXAPPCLIENT>\r\nnext\r\n";
  std::vector<std::string> lines;
  for (char c : text) {
    s.Append(&c, 1);
    bool tooLong = false;
    for (auto& l : SplitAll(s, tooLong)) lines.push_back(l);
    ASSERT_FALSE(tooLong);
  }
  // text.find('\r') is the length of the first line without its terminator.
  EXPECT_EQ(lines, (std::vector<std::string>{text.substr(0, text.find('\r')), "next"}));
}

// The limit applies to the content alone: 16384 bytes followed by CRLF or LF fit, 16385 do not,
// and the empty line fits.
TEST(ProtocolFraming, LineLengthLimitIs16384CharactersWithoutTerminator) {
  struct Case {
    std::size_t length;
    std::string terminator;
    bool fits;
  };
  const std::vector<Case> cases = {
      {16384, "\r\n", true}, {16384, "\n", true}, {16385, "\r\n", false},
      {16385, "\n", false},  {40000, "\r\n", false}, {0, "\r\n", true},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    // Delivered in two pieces, the terminator in the second, as a socket may do.
    s.Append(std::string(c.length, 'a'));
    std::string line;
    // If the content already exceeds the limit, the splitter may report tooLong here before any
    // terminator; otherwise it waits with needMore.
    auto r = s.Next(line);
    if (r == LineSplitter::SplitResult::needMore) {
      s.Append(c.terminator);
      r = s.Next(line);
    }
    if (c.fits) {
      EXPECT_EQ(r, LineSplitter::SplitResult::line) << c.length;
      EXPECT_EQ(line.size(), c.length);
    } else {
      EXPECT_EQ(r, LineSplitter::SplitResult::tooLong) << c.length;
      // Once a line was too long, the splitter stays failed: even a later short, well-formed line
      // gives tooLong. Reading cannot resume on the same splitter.
      s.Append("<short/>\r\n");
      EXPECT_EQ(s.Next(line), LineSplitter::SplitResult::tooLong) << "stays failed";
    }
  }
}

// Clients read replies of up to 1 MiB: the longest device list the service can send.
TEST(ProtocolFraming, ReplyLineLimitIsOneMebibyte) {
  // Tests the limit and one byte over it; the constructor argument raises the limit above the
  // 16384 that the default splitter enforced in the test above.
  for (const std::size_t length : {kMaxReplyLineLength, kMaxReplyLineLength + 1}) {
    LineSplitter s(kMaxReplyLineLength);
    std::string line;
    // In socket-sized pieces, the terminator last.
    const std::string content(length, 'a');
    // 4096-byte pieces: 1 MiB is exactly 256 of them, and one byte more needs a 257th piece of a
    // single byte.
    for (std::size_t at = 0; at < content.size(); at += 4096) {
      s.Append(content.substr(at, 4096));
      // Stops feeding as soon as the overrun shows. Below the limit Next keeps returning needMore,
      // since no LF has come yet.
      if (s.Next(line) == LineSplitter::SplitResult::tooLong) break;
    }
    // The terminator goes in last, so the line exactly at the limit completes only here, while the
    // failed case keeps reporting tooLong.
    s.Append("\r\n");
    const auto r = s.Next(line);
    if (length == kMaxReplyLineLength) {
      EXPECT_EQ(r, LineSplitter::SplitResult::line);
      EXPECT_EQ(line.size(), length);
    } else {
      EXPECT_EQ(r, LineSplitter::SplitResult::tooLong);
    }
  }
  // 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(kMaxReplyLineLength, 1024u * 1024u);
  EXPECT_EQ(kMaxLineLength, 16384u);  // the service's requests stay as they were
}

// Integers take optional leading spaces (but no TAB), an optional sign, then decimal digits or hex
// after $, x, X, 0x or 0X. The sign comes before the prefix, so -$10 is -16, and leading zeros
// stay decimal, so 007 is 7. The whole text must be used, and the value must fit int32: 2147483647
// and -2147483648 pass, while one beyond either fails, as does $100000000.
TEST(ProtocolValues, IntegerSpellings) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  const std::vector<Case> cases = {
      {"9876", true, 9876},       {"-1", true, -1},           {"+5", true, 5},
      {"   42", true, 42},        {"007", true, 7},           {"$1F", true, 31},
      {"$ff", true, 255},         {"x10", true, 16},          {"X10", true, 16},
      {"0x10", true, 16},         {"0XaB", true, 171},        {"-$10", true, -16},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"$7FFFFFFF", true, 2147483647},
      {"2147483648", false, 0},   {"-2147483649", false, 0},  {"$100000000", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},             {"   ", false, 0},          {"abc", false, 0},
      {"12 ", false, 0},          {"1.5", false, 0},          {"$", false, 0},
      {"0x", false, 0},           {"-", false, 0},            {"1e3", false, 0},
      {"\t5", false, 0},          {"$G", false, 0},           {"--1", false, 0},
  };
  for (const auto& c : cases) {
    // -12345 is no expected value, so a success that forgets to write v is caught; after a failure
    // v is not checked.
    std::int32_t v = -12345;
    EXPECT_EQ(ParseProtocolInteger(c.text, v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// Booleans are True or False in any letter case, or a number where zero is false and anything else
// true. The number may have a leading space, a $ prefix, a fraction, or more digits than int32
// holds, which the integer parser would refuse. Words such as yes, on, T, inf and nan are refused,
// as is a trailing space.
TEST(ProtocolValues, BooleanSpellings) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  };
  const std::vector<Case> cases = {
      {"True", true, true},   {"true", true, true},   {"TRUE", true, true},
      {"tRuE", true, true},   {"False", true, false}, {"FALSE", true, false},
      {"1", true, true},      {"0", true, false},     {"-1", true, true},
      {"2", true, true},      {" 0", true, false},    {"$0", true, false},
      {"0.0", true, false},   {"0.5", true, true},    {"99999999999", true, true},
      {"yes", false, false},  {"no", false, false},   {"", false, false},
      {"T", false, false},    {"True ", false, false}, {"on", false, false},
      {"inf", false, false},  {"nan", false, false},
  };
  for (const auto& c : cases) {
    // Starting v at the opposite of the expected value means a success has to store the result.
    bool v = !c.value;
    EXPECT_EQ(ParseProtocolBoolean(c.text, v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Writing uses the capitalised words, which read back as the same value.
  EXPECT_STREQ(ProtocolBooleanText(true), "True");
  EXPECT_STREQ(ProtocolBooleanText(false), "False");
}

TEST(ProtocolValues, AudioFilterWords) {
  // Only the three exact uppercase words map to their own kinds. Any other text, in lowercase,
  // with a trailing space, or empty, falls to afNoise, so reading a filter never fails.
  EXPECT_EQ(AudioFilterFromProtocolText("NONE"), afNone);
  EXPECT_EQ(AudioFilterFromProtocolText("BAND"), afBand);
  EXPECT_EQ(AudioFilterFromProtocolText("NOISE"), afNoise);
  for (const char* other : {"band", "Band", "none", "", "NONE ", "anything"})
    EXPECT_EQ(AudioFilterFromProtocolText(other), afNoise) << other;
  // Writing and then reading each kind gives the same kind back.
  for (AudioFilterKind f : {afNone, afBand, afNoise})
    EXPECT_EQ(AudioFilterFromProtocolText(AudioFilterProtocolText(f)), f);
  EXPECT_STREQ(AudioFilterProtocolText(afNoise), "NOISE");
}

TEST(ProtocolMessages, FixedTexts) {
  // The welcome line and the three status elements are fixed texts with explicit closing tags,
  // compared byte for byte.
  EXPECT_STREQ(kWelcomeLine,
               "<VXSERVER><VXOBJECT NAME=\"WELCOME\"></VXOBJECT><VXCOMMAND NAME=\"WELCOME\"></VXCOMMAND>"
               "<VERSION NUMBER=\"3.0\" ID=\"VXSNDCRD\"></VERSION></VXSERVER>");
  EXPECT_STREQ(kStatusSuccess, "<STATUS OSTATUS=\"0\"></STATUS>");
  EXPECT_STREQ(kStatusInvalidSettings,
               "<STATUS OSTATUS=\"E\" CODE=\"-1001\" MESSAGE=\"WARNING: Invalid settings\"></STATUS>");
  EXPECT_STREQ(kStatusUpdateFailed,
               "<STATUS OSTATUS=\"E\" CODE=\"-1002\" MESSAGE=\"WARNING: Unable to update settings\"></STATUS>");
}

TEST(ProtocolMessages, ReplyIsTheEightPiecesJoined) {
  // BuildReply writes the object and command as elements with explicit closing tags, then puts the
  // result element unchanged before the closing root tag.
  EXPECT_EQ(BuildReply("MAIN", "TOGGLESTREAMING", kStatusSuccess),
            "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"TOGGLESTREAMING\">"
            "</VXCOMMAND><STATUS OSTATUS=\"0\"></STATUS></VXAPPSERVER>");
}

// Object and command names pass through XmlEscape, so quotes, angle brackets, ampersands and
// apostrophes stay text, even in a name shaped to close the attribute and add an element. The root
// keeps exactly three children, and each name reads back unchanged, the empty one included.
TEST(ProtocolMessages, RepeatedNamesAreEscapedSoTheReplyStaysXml) {
  const std::vector<std::string> names = {"a\"b", "<x>", "R&D", "it's", "\"/><EVIL x=\"", ""};
  for (const auto& n : names) {
    const std::string reply = BuildReply(n, n, kStatusSuccess);
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(ParseMessage(reply, doc, error)) << reply << ": " << error;
    EXPECT_EQ(ChildCount(doc.document_element()), 3u) << reply;
    EXPECT_EQ(AttributeAt(ChildAt(doc.document_element(), 1), 1), n);
    EXPECT_EQ(AttributeAt(ChildAt(doc.document_element(), 2), 1), n);
  }
  EXPECT_EQ(XmlEscape("&<>'\""), "&amp;&lt;&gt;&apos;&quot;");
  // Control characters become decimal references, so LF, CR and TAB stay on one line and escape
  // XML attribute normalisation, which would turn raw ones into spaces.
  EXPECT_EQ(XmlEscape("a\nb\rc\td\x01"), "a&#10;b&#13;c&#9;d&#1;");
}

TEST(ProtocolMessages, ValuesHoldingLineBreaksStayOnOneLine) {
  // A request may carry a line break inside a value as a character reference.
  pugi::xml_document request;
  std::string error;
  // A break sent in a request as a reference comes out of the parse as the real character. It must
  // be escaped again when echoed in the reply, or the framed line would end early.
  ASSERT_TRUE(ParseMessage("<VXAPPCLIENT><VXOBJECT NAME=\"MA&#10;IN\"/><VXCOMMAND NAME=\"X&#13;&#9;Y\"/></VXAPPCLIENT>",
                           request, error));
  const std::string object = AttributeAt(ChildAt(request.document_element(), 1), 1);
  const std::string command = AttributeAt(ChildAt(request.document_element(), 2), 1);
  ASSERT_EQ(object, "MA\nIN");
  ServiceSettings s;
  s.AudioInput = "line\r\nbreak";
  // The echoed object and command, and the AudioInput in the config reply, each carry CR or LF
  // here.
  const std::string line = FrameLine(BuildReply(object, command, BuildConfigReply(s, ssOff)));
  // The first CR or LF sits at size - 2, so only the terminator breaks the line.
  EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << line;
  pugi::xml_document doc;
  ASSERT_TRUE(ParseMessage(line.substr(0, line.size() - 2), doc, error)) << error;
  EXPECT_EQ(AttributeAt(ChildAt(doc.document_element(), 1), 1), "MA\nIN");
  EXPECT_EQ(AttributeAt(ChildAt(doc.document_element(), 2), 1), "X\r\tY");
  // Attribute 9 of REPLY is AUDIOINPUT, after OSTATUS, MULTICASTIP, MULTICASTPORT, INTERFACEIP,
  // TTL, AUDIOFILTER, PACKETSIZE and STREAMACTIVE.
  EXPECT_EQ(AttributeAt(ChildAt(doc.document_element(), 3), 9), "line\r\nbreak");
}

TEST(ProtocolMessages, ConfigReplyForDefaultSettings) {
  ServiceSettings s;
  s.MulticastIP = "224.10.1.1";
  s.MulticastPort = 9876;
  s.InterfaceIP = "192.168.2.255";
  s.TTL = 128;
  s.PacketSize = 160;
  // Only the network fields are set; the rest are ServiceSettings defaults: filter NONE, stream
  // inactive, empty input, amplification 100, format 0 and the default device name. ssOff is
  // written as Off.
  EXPECT_EQ(BuildConfigReply(s, ssOff),
            "<REPLY OSTATUS=\"O\" MULTICASTIP=\"224.10.1.1\" MULTICASTPORT=\"9876\" "
            "INTERFACEIP=\"192.168.2.255\" TTL=\"128\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"160\" "
            "STREAMACTIVE=\"False\" AUDIOINPUT=\"\" AMPLIFICATION=\"100\" AUDIOFORMAT=\"0\" "
            "DEVICENAME=\"Default Recording Device\" STREAMSTATE=\"Off\"/>");
}

TEST(ProtocolMessages, ConfigReplyRoundTripsByPosition) {
  ServiceSettings s;
  s.MulticastIP = "239.1.2.3";
  // Values are written as they stand, so the builder does not check a negative port or TTL 0; the
  // interface text is escaped and reads back whole.
  s.MulticastPort = -7;
  s.InterfaceIP = "a&b<c>\"d'";
  s.TTL = 0;
  s.AudioFilter = afBand;
  s.PacketSize = 800;
  s.StreamActive = true;
  s.AudioInput = "Line in";
  s.Amplification = 1000;
  s.AudioFormat = pcmmp3;
  s.DeviceName = "Monitor of Null Output";
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetConfigSettings, BuildConfigReply(s, ssWaiting)), doc, error));
  const pugi::xml_node reply = RecognizeReply(doc, kCmdGetConfigSettings);
  ASSERT_TRUE(reply);
  // REPLY has 13 attributes, the last being the stream state, so attribute 14 reads as an empty
  // string.
  ASSERT_EQ(AttributeCount(reply), 13u);
  const std::vector<std::string> expected = {"O",     "239.1.2.3", "-7",      "a&b<c>\"d'", "0",
                                             "BAND",  "800",       "True",    "Line in",    "1000",
                                             "4",     "Monitor of Null Output"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(AttributeAt(reply, i + 1), expected[i]) << i;
  EXPECT_EQ(AttributeAt(reply, 13), "Waiting");
  EXPECT_EQ(AttributeAt(reply, 14), "");
  // OSTATUS O is not an error status, while E is.
  EXPECT_FALSE(IsErrorStatus(reply));
}

// ChildAt and AttributeAt ignore element and attribute names and count from 1. Index 0, an index
// past the end, and attributes of a null node give a null node or an empty string instead of
// failing.
TEST(ProtocolMessages, PositionalReadingIgnoresNames) {
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage("<VXAPPCLIENT><A Z=\"MAIN\" Y=\"2\"/><B Q=\"CMD\"></B><C/></VXAPPCLIENT>", doc, error));
  const pugi::xml_node root = doc.document_element();
  EXPECT_EQ(ChildCount(root), 3u);
  EXPECT_EQ(AttributeAt(ChildAt(root, 1), 1), "MAIN");
  EXPECT_EQ(AttributeAt(ChildAt(root, 1), 2), "2");
  EXPECT_EQ(AttributeAt(ChildAt(root, 1), 3), "");
  EXPECT_EQ(AttributeAt(ChildAt(root, 2), 1), "CMD");
  EXPECT_FALSE(ChildAt(root, 4));
  EXPECT_FALSE(ChildAt(root, 0));
  EXPECT_EQ(AttributeAt(ChildAt(root, 4), 1), "");
}

TEST(ProtocolMessages, WhatIsNotADocument) {
  // A message must be exactly one element with nothing around it. Plain text, unclosed or
  // mismatched tags, text before or after the root, a second root and the empty line are all
  // refused, and each refusal fills error.
  for (const char* line : {"hello there world", "<unclosed", "<A></B>", "", "text <A/>", "<A/>tail", "<A/><B/>"}) {
    pugi::xml_document doc;
    std::string error;
    EXPECT_FALSE(ParseMessage(line, doc, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

// RecognizeReply needs the root VXAPPSERVER in that exact case, the object MAIN in that case, the
// asked command, and a third child, which it returns as the result. Any mismatch gives a null
// node, and IsErrorStatus is read from the returned result.
TEST(ProtocolMessages, RecognizingReplies) {
  struct Case {
    std::string line;
    const char* command;
    bool recognized;
    bool error;
  };
  const std::vector<Case> cases = {
      {BuildReply("MAIN", "UPDATESETTINGS", kStatusInvalidSettings), "UPDATESETTINGS", true, true},
      {BuildReply("MAIN", "UPDATESETTINGS", kStatusSuccess), "UPDATESETTINGS", true, false},
      {BuildReply("MAIN", "UPDATESETTINGS", kStatusSuccess), "TOGGLESTREAMING", false, false},
      {BuildReply("main", "UPDATESETTINGS", kStatusSuccess), "UPDATESETTINGS", false, false},
      {"<VXAppServer><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"X\"/><STATUS OSTATUS=\"0\"/></VXAppServer>", "X", false, false},
      {"<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"X\"/></VXAPPSERVER>", "X", false, false},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(ParseMessage(c.line, doc, error)) << c.line;
    const pugi::xml_node result = RecognizeReply(doc, c.command);
    EXPECT_EQ(static_cast<bool>(result), c.recognized) << c.line;
    if (result) {
      EXPECT_EQ(IsErrorStatus(result), c.error) << c.line;
    }
  }
}

TEST(ProtocolMessages, RequestAsTheConfigurationProgramWritesIt) {
  // BuildRequest names the object element VXOBJECTCOUNT and writes self-closing elements;
  // PARAMETERS is added only when a list is passed, its pairs kept in order.
  EXPECT_EQ(BuildRequest("MAIN", "GETAUDIODEVICES"),
            "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETAUDIODEVICES\"/></VXAPPCLIENT>");
  const AttributeList p = {{"STREAMACTIVE", "True"}};
  EXPECT_EQ(BuildRequest("MAIN", "TOGGLESTREAMING", &p),
            "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"TOGGLESTREAMING\"/>"
            "<PARAMETERS STREAMACTIVE=\"True\"/></VXAPPCLIENT>");
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(kConfigRequest, doc, error));
  // WriteElement writes the parsed kConfigRequest back without whitespace, with empty elements
  // self-closing.
  EXPECT_EQ(WriteElement(doc.document_element()),
            "<VXAPPCLIENT><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"/></VXAPPCLIENT>");
}

// ReadDeviceList needs COUNT to be a readable integer equal to the number of children, and every
// child to be DEVICE; a status or any other element is refused. On refusal the list passed in
// keeps its content; on success the list is replaced, not appended to, as the kept entry shows.
TEST(ProtocolMessages, DeviceListReadFromItsResultOnly) {
  struct Case {
    std::string result;
    bool read;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"<DEVICES COUNT=\"2\"><DEVICE NAME=\"Monitor of X\"/><DEVICE NAME=\"USB &amp; Mic\"/></DEVICES>", true,
       {"Monitor of X", "USB & Mic"}},
      {"<DEVICES COUNT=\"0\"></DEVICES>", true, {}},
      {"<DEVICES COUNT=\"3\"><DEVICE NAME=\"A\"/></DEVICES>", false, {"kept"}},
      {"<DEVICES COUNT=\"x\"/>", false, {"kept"}},
      {"<DEVICES COUNT=\"1\"><OTHER NAME=\"A\"/></DEVICES>", false, {"kept"}},
      {"<STATUS OSTATUS=\"0\"></STATUS>", false, {"kept"}},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdListAudioDevices, c.result), doc, error)) << c.result;
    std::vector<std::string> names = {"kept"};
    EXPECT_EQ(ReadDeviceList(RecognizeReply(doc, kCmdListAudioDevices), names), c.read) << c.result;
    EXPECT_EQ(names, c.names) << c.result;
  }
}

// The device list as it goes on the wire and as a client reads it back.
TEST(ProtocolMessages, DeviceListRoundTrip) {
  // The names hold XML specials and an LF, which BuildDeviceListReply escapes, so the result has
  // no raw line break.
  const std::vector<std::string> names = {"Monitor of X", "Mic \"A\" & <B>", "Line\nin"};
  const std::string result = BuildDeviceListReply(names);
  EXPECT_EQ(result.find('\n'), std::string::npos);
  const std::string line = BuildReply("MAIN", kCmdListAudioDevices, result);
  EXPECT_EQ(BuildReply("MAIN", kCmdListAudioDevices, BuildDeviceListReply({"Monitor of X", "USB Mic"})),
            "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"></VXOBJECT><VXCOMMAND NAME=\"LISTAUDIODEVICES\">"
            "</VXCOMMAND><DEVICES COUNT=\"2\"><DEVICE NAME=\"Monitor of X\"/><DEVICE NAME=\"USB Mic\"/>"
            "</DEVICES></VXAPPSERVER>");
  // An empty list is a single self-closing element with COUNT 0, which the reader accepts, as
  // shown above.
  EXPECT_EQ(BuildDeviceListReply({}), "<DEVICES COUNT=\"0\"/>");

  pugi::xml_document doc;
  std::string error;
  // EncodeNonAscii followed by FromWireText is the wire path without the terminator.
  ASSERT_TRUE(ParseMessage(FromWireText(EncodeNonAscii(line)), doc, error)) << error;
  std::vector<std::string> read;
  ASSERT_TRUE(ReadDeviceList(RecognizeReply(doc, kCmdListAudioDevices), read));
  EXPECT_EQ(read, names);
}

// A client reads back what the service reported, with and without the later additions.
TEST(ProtocolMessages, ConfigReaderReadsWhatTheServiceSends) {
  ServiceSettings s;
  s.MulticastIP = "239.1.2.3";
  s.MulticastPort = 5004;
  s.InterfaceIP = "10.0.0.1";
  s.TTL = 4;
  s.AudioFilter = afBand;
  s.PacketSize = 320;
  s.StreamActive = true;
  s.AudioInput = "x";
  s.Amplification = 150;
  s.AudioFormat = g722;
  s.DeviceName = "Mic & Co";
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetConfigSettings, BuildConfigReply(s, ssWaiting)), doc, error));
  ConfigValues v;
  ASSERT_TRUE(ReadConfigReply(RecognizeReply(doc, kCmdGetConfigSettings), v));
  // The round trip is checked by rebuilding the reply from what was read and comparing the two
  // texts.
  EXPECT_EQ(BuildConfigReply(v.settings, ssWaiting), BuildConfigReply(s, ssWaiting));
  EXPECT_TRUE(v.hasDeviceName);
  // When the reply carries a state attribute, ReportedStreamState returns it as written.
  EXPECT_EQ(ReportedStreamState(v), "Waiting");

  // An older reply: eleven attributes, no device name, no state (then the switch tells).
  ASSERT_TRUE(ParseMessage(
      "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"/><REPLY OSTATUS=\"O\" "
      "MULTICASTIP=\"a\" MULTICASTPORT=\"1\" INTERFACEIP=\"b\" TTL=\"2\" AUDIOFILTER=\"NONE\" "
      "PACKETSIZE=\"160\" STREAMACTIVE=\"False\" AUDIOINPUT=\"\" AMPLIFICATION=\"100\" AUDIOFORMAT=\"0\"/>"
      "</VXAPPSERVER>", doc, error));
  // v is reused: reading the eleven-attribute reply clears hasDeviceName, and the state then comes
  // from STREAMACTIVE, with False giving Off.
  ASSERT_TRUE(ReadConfigReply(RecognizeReply(doc, kCmdGetConfigSettings), v));
  EXPECT_FALSE(v.hasDeviceName);
  EXPECT_EQ(ReportedStreamState(v), "Off");

  ASSERT_TRUE(ParseMessage(
      "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"/><REPLY OSTATUS=\"O\" "
      "MULTICASTIP=\"a\" MULTICASTPORT=\"1\" INTERFACEIP=\"b\" TTL=\"2\" AUDIOFILTER=\"NONE\" "
      "PACKETSIZE=\"160\" STREAMACTIVE=\"True\" AUDIOINPUT=\"\" AMPLIFICATION=\"100\" AUDIOFORMAT=\"0\" "
      "DEVICENAME=\"d\"/></VXAPPSERVER>", doc, error));
  ASSERT_TRUE(ReadConfigReply(RecognizeReply(doc, kCmdGetConfigSettings), v));
  EXPECT_EQ(v.settings.DeviceName, "d");
  // With a device name but no state attribute, STREAMACTIVE True gives Streaming.
  EXPECT_EQ(ReportedStreamState(v), "Streaming");

  // Ten attributes, or a number that is none, is no configuration.
  ASSERT_TRUE(ParseMessage(
      "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"/><REPLY OSTATUS=\"O\" "
      "MULTICASTIP=\"a\" MULTICASTPORT=\"x\" INTERFACEIP=\"b\" TTL=\"2\" AUDIOFILTER=\"NONE\" "
      "PACKETSIZE=\"160\" STREAMACTIVE=\"True\" AUDIOINPUT=\"\" AMPLIFICATION=\"100\" AUDIOFORMAT=\"0\"/>"
      "</VXAPPSERVER>", doc, error));
  // An unreadable port refuses the whole reply, and a null node from a failed recognition is
  // refused as well.
  EXPECT_FALSE(ReadConfigReply(RecognizeReply(doc, kCmdGetConfigSettings), v));
  EXPECT_FALSE(ReadConfigReply(pugi::xml_node(), v));
}

// The update request carries the eleven values in their order, so the service stores them back.
TEST(ProtocolMessages, UpdateAndToggleRequestsAsBuilt) {
  ServiceSettings s;
  s.MulticastIP = "239.1.2.3";
  s.MulticastPort = 5004;
  s.InterfaceIP = "10.0.0.1";
  s.TTL = 4;
  s.PacketSize = 320;
  s.AudioFormat = pcmmp3;
  // The PARAMETERS hold the config reply's values without OSTATUS and the state, in the same
  // order; unset fields go out as their defaults, DeviceName included.
  EXPECT_EQ(BuildUpdateRequest(s),
            "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"UPDATESETTINGS\"/>"
            "<PARAMETERS MULTICASTIP=\"239.1.2.3\" MULTICASTPORT=\"5004\" INTERFACEIP=\"10.0.0.1\" "
            "TTL=\"4\" AUDIOFILTER=\"NONE\" PACKETSIZE=\"320\" STREAMACTIVE=\"False\" AUDIOINPUT=\"\" "
            "AMPLIFICATION=\"100\" AUDIOFORMAT=\"4\" DEVICENAME=\"Default Recording Device\"/></VXAPPCLIENT>");
  // The toggle request carries only STREAMACTIVE, written with the boolean words.
  EXPECT_EQ(BuildToggleRequest(false),
            "<VXAPPCLIENT><VXOBJECTCOUNT NAME=\"MAIN\"/><VXCOMMAND NAME=\"TOGGLESTREAMING\"/>"
            "<PARAMETERS STREAMACTIVE=\"False\"/></VXAPPCLIENT>");
}

// The description crosses the line as one line and comes back with its line ends.
TEST(ProtocolMessages, StreamSdpRoundTrip) {
  // The description has CRLF line ends, a two-byte character and XML specials; all of them travel
  // as references, so the line breaks only at its terminator and reads back byte for byte.
  const std::string sdp = "v=0\r\ns=Caf\xC3\xA9 & <bar>\r\nm=audio 9876 RTP/AVP 0\r\n";
  const std::string line = FrameLine(BuildReply("MAIN", kCmdGetStreamSdp, BuildStreamSdpReply(sdp)));
  EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << line;
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(FromWireText(line.substr(0, line.size() - 2)), doc, error)) << error;
  std::string read;
  ASSERT_TRUE(ReadStreamSdp(RecognizeReply(doc, kCmdGetStreamSdp), read));
  EXPECT_EQ(read, sdp);
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetStreamSdp, kStatusSuccess), doc, error));
  // A plain status result is not a description, so the reader refuses it.
  EXPECT_FALSE(ReadStreamSdp(RecognizeReply(doc, kCmdGetStreamSdp), read));
}

// A reader that keeps a copy: the copy is the starting point, the rule decides about a value
// that cannot be read, and a refused reply leaves the copy as it was.
TEST(ProtocolMessages, ConfigReplyUpdatesACopyWithAFallbackRule) {
  // Port x and packet size big cannot be read; the other nine values can.
  const std::string older =
      "<VXAPPSERVER><VXOBJECT NAME=\"MAIN\"/><VXCOMMAND NAME=\"GETCONFIGSETTINGS\"/><REPLY OSTATUS=\"O\" "
      "MULTICASTIP=\"a\" MULTICASTPORT=\"x\" INTERFACEIP=\"b\" TTL=\"2\" AUDIOFILTER=\"NONE\" "
      "PACKETSIZE=\"big\" STREAMACTIVE=\"True\" AUDIOINPUT=\"\" AMPLIFICATION=\"100\" AUDIOFORMAT=\"0\"/>"
      "</VXAPPSERVER>";
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(older, doc, error));
  const pugi::xml_node reply = RecognizeReply(doc, kCmdGetConfigSettings);

  ConfigValues copy;
  copy.settings.DeviceName = "Mic";
  copy.settings.PacketSize = 320;
  // Without a rule an unreadable value refuses the reply; the copy stays.
  const ConfigValues before = copy;
  // An empty rule refuses the reply at the first unreadable value and writes nothing to the copy,
  // so it still equals the saved one.
  EXPECT_FALSE(UpdateFromConfigReply(reply, copy, {}));
  EXPECT_EQ(copy.settings, before.settings);

  std::vector<std::string> asked;
  // The rule gets the setting's row, the raw text and the settings being filled. Returning true
  // lets reading go on, and any field it sets keeps that value.
  const UnreadableValueRule rule = [&](const SettingRow& row, std::string_view text, ServiceSettings& s) {
    asked.push_back(std::string(row.key) + "=" + std::string(text));
    if (row.key == "MulticastPort") s.MulticastPort = 0;
    return true;  // anything else keeps the copy's value
  };
  ASSERT_TRUE(UpdateFromConfigReply(reply, copy, rule));
  // The rule is called once per unreadable value, in attribute order, with row keys given as
  // settings names.
  EXPECT_EQ(asked, (std::vector<std::string>{"MulticastPort=x", "PacketSize=big"}));
  EXPECT_EQ(copy.settings.MulticastPort, 0);
  EXPECT_EQ(copy.settings.PacketSize, 320);
  // Readable values overwrite the copy: TTL 2 and STREAMACTIVE True come from the reply.
  EXPECT_EQ(copy.settings.TTL, 2);
  EXPECT_TRUE(copy.settings.StreamActive);
  EXPECT_EQ(copy.settings.DeviceName, "Mic");  // the reply carries none
  EXPECT_FALSE(copy.hasDeviceName);

  // A rule that gives up refuses the reply too.
  ConfigValues other;
  // Returning false at an unreadable value refuses the whole reply.
  EXPECT_FALSE(UpdateFromConfigReply(reply, other, [](const SettingRow&, std::string_view, ServiceSettings&) {
    return false;
  }));
}

// The window's requests carry the same parameters as the built requests.
TEST(ProtocolMessages, RequestParametersInTheirOrder) {
  ServiceSettings s = DefaultSettings();
  s.TTL = 9;
  // UpdateParameters gives the same eleven name-value pairs as the update request, so index 3 is
  // TTL and holds 9 as text.
  const AttributeList p = UpdateParameters(s);
  ASSERT_EQ(p.size(), 11u);
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].first, kUpdateParameterNames[i]);
  EXPECT_EQ(p[3].second, "9");
  EXPECT_EQ(ToggleParameters(true), (AttributeList{{"STREAMACTIVE", "True"}}));
}

}  // namespace

// The status element: its attributes in their order, levels with one decimal, and a reader that
// goes by name (later additions and another order read the same).
TEST(ProtocolMessages, StreamStatusRoundTripAndOrder) {
  // Levels are written with one decimal, rounded: -20.04 gives -20.0, and -0.04 gives 0.0 without
  // a minus sign. Counters beyond 32 bits, such as 4000000000 packets and 640000000000 octets, are
  // written whole, and LASTLOSS is escaped.
  StreamStatus s;
  s.state = ssFallback;
  s.source = StreamSource::fallback;
  s.levelRmsDbfs = -20.04;
  s.levelPeakDbfs = -0.04;
  s.silentSeconds = 12;
  s.packets = 4000000000ULL;
  s.octets = 640000000000ULL;
  s.runSeconds = 86400;
  s.losses = 3;
  s.lastLoss = "device <gone> & \"lost\"";
  s.clock.ptp = true;
  s.clock.grandmaster = "39-A7-94-FF-FE-07-CB-D0";
  const std::string element = BuildStreamStatusReply(s);
  EXPECT_EQ(element,
            "<STREAMSTATUS STATE=\"Fallback\" SOURCE=\"fallback\" LEVELRMS=\"-20.0\" LEVELPEAK=\"0.0\" "
            "SILENTSECONDS=\"12\" PACKETS=\"4000000000\" OCTETS=\"640000000000\" RUNSECONDS=\"86400\" "
            "LOSSES=\"3\" LASTLOSS=\"device &lt;gone&gt; &amp; &quot;lost&quot;\" CLOCK=\"ptp\" "
            "GRANDMASTER=\"39-A7-94-FF-FE-07-CB-D0\"/>");
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetStreamStatus, element), doc, error)) << error;
  StreamStatus read;
  ASSERT_TRUE(ReadStreamStatus(RecognizeReply(doc, kCmdGetStreamStatus), read));
  // What is read equals what was written, except the levels, which come back rounded.
  StreamStatus expected = s;
  expected.levelRmsDbfs = -20.0;
  expected.levelPeakDbfs = 0.0;
  EXPECT_EQ(read, expected);

  // Levels below -120 are written as -120.0: -200 gives -120.0, and the default peak also prints
  // as -120.0. Without PTP the clock is local and the grandmaster is empty.
  StreamStatus floor;
  floor.levelRmsDbfs = -200;
  EXPECT_NE(BuildStreamStatusReply(floor).find("LEVELRMS=\"-120.0\" LEVELPEAK=\"-120.0\""), std::string::npos);
  EXPECT_NE(BuildStreamStatusReply(floor).find("CLOCK=\"local\" GRANDMASTER=\"\""), std::string::npos);
}

// ReadStreamStatus finds attributes by name, so unknown extra ones before or after are ignored,
// and CLOCK and GRANDMASTER may be absent. It refuses a required attribute that is absent, an
// unknown state or source, a negative counter, and a level that is not a number.
TEST(ProtocolMessages, StreamStatusReaderRefusesWhatItCannotRead) {
  const std::string good =
      "STATE=\"Streaming\" SOURCE=\"main\" LEVELRMS=\"-3.0\" LEVELPEAK=\"0.0\" SILENTSECONDS=\"0\" "
      "PACKETS=\"5\" OCTETS=\"800\" RUNSECONDS=\"1\" LOSSES=\"0\" LASTLOSS=\"\"";
  struct Case {
    std::string element;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"<STREAMSTATUS " + good + "/>", true},
      {"<STREAMSTATUS NEWER=\"x\" " + good + " LATER=\"1\"/>", true},
      {kStatusSuccess, false},
      {"<STREAMSTATUS/>", false},
      {"<STREAMSTATUS " + std::string(good).replace(7, 9, "Sleeping") + "/>", false},
      {"<STREAMSTATUS " + std::string(good).replace(good.find("main"), 4, "aux") + "/>", false},
      {"<STREAMSTATUS " + std::string(good).replace(good.find("\"5\""), 3, "\"-5\"") + "/>", false},
      {"<STREAMSTATUS " + std::string(good).replace(good.find("-3.0"), 4, "loud") + "/>", false},
      {"<STREAMSTATUS " + good.substr(0, good.find(" LASTLOSS")) + "/>", false},
  };
  for (const Case& c : cases) {
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(ParseMessage(BuildReply("MAIN", kCmdGetStreamStatus, c.element), doc, error)) << c.element;
    StreamStatus read;
    EXPECT_EQ(ReadStreamStatus(RecognizeReply(doc, kCmdGetStreamStatus), read), c.readable) << c.element;
  }
}

TEST(ProtocolMessages, StreamStateTextsRoundTrip) {
  // Each of the five states, written as text, reads back as itself.
  for (StreamState s : {ssOff, ssStreaming, ssWaiting, ssSilent, ssFallback}) {
    StreamState read = ssOff;
    ASSERT_TRUE(StreamStateFromProtocolText(StreamStateProtocolText(s), read));
    EXPECT_EQ(read, s);
  }
  EXPECT_STREQ(StreamStateProtocolText(ssSilent), "Silent");
  EXPECT_STREQ(StreamStateProtocolText(ssFallback), "Fallback");
}
