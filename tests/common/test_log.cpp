/*
 * Drives logging end to end through the global calls. InitLogging opens a dated file under logs/
 * in the given folder, WriteLog queues lines, and ShutdownLogging writes a closing line, so tests
 * read the files only after shutting down. The fixture's TearDown shuts down again, so a test that
 * stops early leaves no logger running into the next one. The tests check file names and line
 * forms, control-character escaping, rotation at kLogFileMaxSize, pruning to kLogFilesKept own
 * files, planted symlinks, a removed folder, floods, concurrent writers and an unusable folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "common/settings.h"
#include "common/log_file_sink.h"
#include "common/log.h"
#include "test_folder.h"

namespace fs = std::filesystem;

namespace {

// Plain file names sorted; for the date-based own names this is also oldest first.
std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls a condition every 100 ms for at most 10 s; a guard against hangs only.
bool WaitForFile(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Each test gets its own temporary application folder, and the wrappers pass its path to the
// global logging functions.
class LoggingTest : public ::testing::Test {
protected:
  void InitLogging() { ::InitLogging(folder.path()); }
  void LogStartupBanner() { ::LogStartupBanner(DefaultSettings()); }
  void LogSystemInfo() { ::LogSystemInfo(folder.path()); }
  void TearDown() override { ShutdownLogging(); }
  std::string Logs() const { return folder.path() + "logs/"; }
  // Expects exactly one file under logs/ and returns the text of the last one in name order, or an
  // empty string when there is none.
  std::string OnlyLogText() const {
    const auto files = LogFiles(Logs());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : folder.Read("logs/" + files.back());
  }
  TempFolder folder;
};

TEST_F(LoggingTest, FileNameAndLineForms) {
  InitLogging();
  LogStartupBanner();
  WriteLog("Service stopping...");
  ShutdownLogging();
  const auto files = LogFiles(Logs());
  ASSERT_EQ(files.size(), 1u);
  // The name is the start time with dots in place of colons, followed by ".log".
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.log)")))
      << files[0];
  const auto lines = TempFolder::Lines(OnlyLogText());
  // Seven banner lines, the one message, and the closing line written by shutdown.
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<std::string> banner(lines.begin(), lines.begin() + 7);
  EXPECT_EQ(banner[0], "Quillmark Background Music Service Version: Version 1.2");
  EXPECT_EQ(banner[1], "Build B2A");
  EXPECT_EQ(banner[2], "Computer Name: " + GetLocalComputerName());
  EXPECT_EQ(banner[3], "Multicast Address: 224.10.1.1");
  EXPECT_EQ(banner[4], "Multicast Port: 9876");
  EXPECT_EQ(banner[5], "Interface IP: 192.168.2.255");
  EXPECT_EQ(banner[6], "TTL: 128");
  // Each line outside the banner starts with a 19-character stamp and a space, which is why other
  // tests compare substr(20).
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[7], m, stamp)) << lines[7];
  EXPECT_EQ(m[1], "Service stopping...");
  ASSERT_TRUE(std::regex_match(lines[8], m, stamp)) << lines[8];
  EXPECT_EQ(m[1], "Quillmark Background Music Service logging shutting down");
}

TEST_F(LoggingTest, MessagesAreWrittenVerbatim) {
  InitLogging();
  // Braces, percent signs and "%s" must come through unchanged, so the message is never used as a
  // format string.
  const std::vector<std::string> messages = {"{now}", "Client sent {OSVI} and {unknown}",
                                             "100% {} {0} %s"};
  for (const auto& m : messages) WriteLog(m);
  ShutdownLogging();
  const auto lines = TempFolder::Lines(OnlyLogText());
  ASSERT_GE(lines.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(lines[i].substr(20), messages[i]);
}

TEST_F(LoggingTest, SystemInformationBlocks) {
  InitLogging();
  LogSystemInfo();
  ShutdownLogging();
  const std::string text = OnlyLogText();
  for (const char* title : {" OS version info ", " CPU info ", " Memory status "})
    EXPECT_NE(text.find(title), std::string::npos) << title;
  EXPECT_NE(text.find("Number of processors: "), std::string::npos);
  EXPECT_NE(text.find("Total physical memory: "), std::string::npos);
  EXPECT_NE(text.find("Available disk space: "), std::string::npos);
}

// The setup holds six own-named logs, a symlink under an own name, and files whose names do not
// match the own form.
TEST_F(LoggingTest, PrunesToFiveOwnFilesAndLeavesEverythingElse) {
  fs::create_directory(Logs());
  const std::vector<std::string> older = {"2020-01-01 00.00.01.log", "2020-01-01 00.00.02.log",
                                          "2020-01-01 00.00.03.log", "2020-01-01 00.00.04.log",
                                          "2020-01-01 00.00.05.log", "2020-01-01 00.00.06_0001.log",
                                          "apt.log", "2019-01-01 00.00.00.log.gz"};
  for (const auto& n : older) folder.Write("logs/" + n, "old\n");
  folder.Write("logs/keep.txt", "not a log\n");
  // A symlink under one of the service's names, older than all: neither followed nor removed.
  TempFolder elsewhere;
  elsewhere.Write("victim.log", "someone else's\n");
  ASSERT_EQ(::symlink((elsewhere.path() + "victim.log").c_str(), (Logs() + "2000-01-01 00.00.00.log").c_str()), 0);
  InitLogging();
  auto files = LogFiles(Logs());
  // Only the service's own names count: the 4 newest older ones plus the new one.
  const std::vector<std::string> expected_old = {"2000-01-01 00.00.00.log", "2019-01-01 00.00.00.log.gz",
                                                 "2020-01-01 00.00.03.log", "2020-01-01 00.00.04.log",
                                                 "2020-01-01 00.00.05.log", "2020-01-01 00.00.06_0001.log"};
  // The two oldest regular own files are removed. The symlink, though oldest by name, stays, as do
  // apt.log, the .gz file and keep.txt.
  ASSERT_EQ(files.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 6), expected_old);
  EXPECT_TRUE(LogFileSink::IsOwnFileName(files[6])) << files[6];
  EXPECT_EQ(files[7], "apt.log");
  EXPECT_EQ(files[8], "keep.txt");
  EXPECT_TRUE(fs::is_symlink(Logs() + "2000-01-01 00.00.00.log"));
  EXPECT_EQ(elsewhere.Read("victim.log"), "someone else's\n");
}

TEST_F(LoggingTest, RotatesAtTheLimitAlsoWithinOneSecond) {
  InitLogging();
  const std::string filler(999, 'x');
  // The first file reaches the limit within the loop, and the next line starts a second file even
  // though both files begin in the same second.
  for (int i = 0; i < 246; ++i) WriteLog(filler);  // 246 x 1020 bytes: just past 250000
  WriteLog("after rotation");
  ShutdownLogging();
  const auto files = LogFiles(Logs());
  ASSERT_EQ(files.size(), 2u);
  const auto first = fs::file_size(Logs() + files[0]);
  // A file is rotated only after a line takes it to the limit, so its size is at least
  // kLogFileMaxSize and less than one more line.
  EXPECT_GE(first, kLogFileMaxSize);
  EXPECT_LT(first, kLogFileMaxSize + 1020);
  const auto second = TempFolder::Lines(folder.Read("logs/" + files[1]));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].substr(20), "after rotation");
  EXPECT_EQ(second[1].substr(20), "Quillmark Background Music Service logging shutting down");
}

// A flood far faster than one file a second: every file stays within the limit plus one line,
// at most five remain, and their names sort in the order the lines were written.
TEST_F(LoggingTest, FloodKeepsFilesBoundedAndNamesInTimeOrder) {
  InitLogging();
  const std::string filler(990, 'y');
  // Each line is 6 digits, a space and 990 characters, plus the 20-byte prefix and a newline: 1018
  // bytes.
  const int lines = 6000;  // about 24 files' worth
  for (int i = 0; i < lines; ++i) WriteLog(std::to_string(100000 + i) + " " + filler);
  ShutdownLogging();
  const auto files = LogFiles(Logs());
  ASSERT_EQ(files.size(), static_cast<size_t>(kLogFilesKept));
  std::uint64_t total = 0;
  int last = -1;
  for (const auto& name : files) {
    EXPECT_TRUE(LogFileSink::IsOwnFileName(name)) << name;
    const auto size = fs::file_size(Logs() + name);
    total += size;
    EXPECT_LT(size, kLogFileMaxSize + 1020) << name;
    for (const auto& line : TempFolder::Lines(folder.Read("logs/" + name))) {
      // atoi reads the counter after the stamp; the closing line starts with a letter, so it gives
      // 0.
      const int n = std::atoi(line.c_str() + 20);
      if (n == 0) continue;  // the closing line
      // Counters must run on without gaps across file boundaries in name order; the first
      // surviving line sets the start, because older files were pruned.
      EXPECT_EQ(n, last < 0 ? n : last + 1) << name;
      last = n;
    }
  }
  EXPECT_EQ(last, 100000 + lines - 1);
  // Each kept file is under the limit plus one line, so the total stays within kLogFilesKept + 1
  // limits.
  EXPECT_LE(total, (kLogFilesKept + 1) * kLogFileMaxSize);
}

TEST_F(LoggingTest, PlantedSymlinksUnderComingNamesAreNeverFollowed) {
  TempFolder elsewhere;
  elsewhere.Write("target", "precious\n");
  fs::create_directory(Logs());
  // Every name the next few seconds can give, with and without a suffix.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> planted;
  // Four seconds from now with suffix indexes 0 to 2 give twelve names, covering those the sink
  // can choose during this short test.
  for (int s = 0; s < 4; ++s)
    for (int index = 0; index < 3; ++index) {
      const std::string name = LogFileSink::FileName(LogFileSink::FileBaseName(now + std::chrono::seconds(s)), index);
      ASSERT_EQ(::symlink((elsewhere.path() + "target").c_str(), (Logs() + name).c_str()), 0);
      planted.push_back(name);
    }
  InitLogging();
  WriteLog("still logging");
  ShutdownLogging();
  EXPECT_EQ(elsewhere.Read("target"), "precious\n");
  for (const auto& name : planted) EXPECT_TRUE(fs::is_symlink(Logs() + name)) << name;
  std::string text;
  for (const auto& name : LogFiles(Logs()))
    if (!fs::is_symlink(Logs() + name)) text += folder.Read("logs/" + name);
  EXPECT_NE(text.find(" still logging\n"), std::string::npos) << text;
  // The sink must note that a name is occupied and still write the line to a regular file of its
  // own.
  EXPECT_NE(text.find("is taken by another file"), std::string::npos) << text;
}

TEST_F(LoggingTest, RemovedFolderIsMadeAgainWithinSeconds) {
  InitLogging();
  WriteLog("before");
  ASSERT_TRUE(WaitForFile([&] { return !LogFiles(Logs()).empty(); }));
  fs::remove_all(Logs());
  // Lines keep coming; within a few seconds they land in a new file in a new folder.
  int n = 0;
  // A new line is written on each poll so the sink has something to place after the folder is
  // gone; the check passes once one of these lines lands in a file in the recreated folder.
  const bool back = WaitForFile([&] {
    WriteLog("after " + std::to_string(n++));
    std::error_code ec;
    if (!fs::is_directory(Logs(), ec)) return false;
    for (const auto& name : LogFiles(Logs()))
      if (folder.Read("logs/" + name).find(" after ") != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(back);
}

TEST_F(LoggingTest, ControlCharactersAreWrittenAsVisibleEscapes) {
  InitLogging();
  // Contains LF, CR, ESC, DEL, TAB and the two-byte U+0085; each must become a visible escape so
  // that one call always gives exactly one log line.
  WriteLog("Device Name: Mic\n2023-05-22 21:42:33 Forged line\r\x1b[31mred\x7f\tend\xc2\x85.");
  WriteLog("Caf\xc3\xa9 and a back\\slash stay");
  ShutdownLogging();
  const auto lines = TempFolder::Lines(OnlyLogText());
  // Two messages plus the closing line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(20),
            "Device Name: Mic\\n2023-05-22 21:42:33 Forged line\\r\\x1b[31mred\\x7f\\tend\\u0085.");
  // Valid UTF-8 such as é and a backslash pass unchanged; the backslash is not escaped.
  EXPECT_EQ(lines[1].substr(20), "Caf\xc3\xa9 and a back\\slash stay");
}

TEST_F(LoggingTest, UnwritableFolderDoesNotHangAndDropsLines) {
  // A file in place of the logs folder: nothing can be created there, not even by root.
  folder.Write("logs", "in the way");
  InitLogging();
  LogSystemInfo();
  LogStartupBanner();
  // The test passes when shutdown returns and the file blocking the folder is left unchanged.
  for (int i = 0; i < 20000; ++i) WriteLog("line");  // more than the queue holds
  ShutdownLogging();
  EXPECT_EQ(folder.Read("logs"), "in the way");
}

// After the first shutdown the file holds only the closing line; later calls, including the second
// shutdown, add nothing.
TEST_F(LoggingTest, CallsAfterShutdownAreDropped) {
  InitLogging();
  ShutdownLogging();
  WriteLog("late");
  LogStartupBanner();
  ShutdownLogging();
  const std::string text = OnlyLogText();
  EXPECT_EQ(text.find("late"), std::string::npos);
  EXPECT_EQ(TempFolder::Lines(text).size(), 1u);
}

TEST_F(LoggingTest, ConcurrentWritersKeepWholeLines) {
  InitLogging();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) WriteLog("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  ShutdownLogging();
  const auto lines = TempFolder::Lines(OnlyLogText());
  // 4 writers times 500 lines, plus the closing line.
  EXPECT_EQ(lines.size(), 2001u);
  // Each writer's lines keep their order.
  std::vector<int> next(4, 0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    // Lines from different writers may interleave in any way; only whole lines and each writer's
    // own order are checked.
    ASSERT_EQ(std::sscanf(lines[i].c_str() + 20, "writer %d line %d", &t, &n), 2) << lines[i];
    EXPECT_EQ(n, next[t]++);
  }
}

TEST(LogFileSink, OwnFileNames) {
  // Index 0 gets no suffix; other indexes get "_" and four zero-padded digits.
  EXPECT_EQ(LogFileSink::FileName("2023-05-22 21.42.33", 0), "2023-05-22 21.42.33.log");
  EXPECT_EQ(LogFileSink::FileName("2023-05-22 21.42.33", 12), "2023-05-22 21.42.33_0012.log");
  // Within a second and across seconds, name order is the order of beginning.
  std::vector<std::string> names = {LogFileSink::FileName("2023-05-22 21.42.33", 0),
                                    LogFileSink::FileName("2023-05-22 21.42.33", 1),
                                    LogFileSink::FileName("2023-05-22 21.42.33", 2),
                                    LogFileSink::FileName("2023-05-22 21.42.33", 9999),
                                    LogFileSink::FileName("2023-05-22 21.42.34", 0)};
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& n : names) EXPECT_TRUE(LogFileSink::IsOwnFileName(n)) << n;
  // Rejected in turn: a foreign name, an extra extension, an unpadded index, colons in the time, a
  // leading character, and a non-digit in the index.
  for (const char* n : {"apt.log", "2023-05-22 21.42.33.log.1", "2023-05-22 21.42.33_1.log",
                        "2023-05-22 21:42:33.log", "x2023-05-22 21.42.33.log", "2023-05-22 21.42.33_00a1.log"})
    EXPECT_FALSE(LogFileSink::IsOwnFileName(n)) << n;
}

TEST(LogFileSink, VisibleTextTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain {now} 100%", "plain {now} 100%"},
      {"a\nb", "a\\nb"},
      {"a\r\n", "a\\r\\n"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"\xc2\xa0nbsp \xc3\xa9", "\xc2\xa0nbsp \xc3\xa9"},
      {"\xff\xc2", "\xff\xc2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LogFileSink::VisibleText(in), out) << in;
}

TEST(LogFileSink, FileBaseNameForm) {
  std::tm t{};
  t.tm_year = 2023 - 1900;
  // tm_mon counts from 0, so 4 is May; tm_isdst -1 lets mktime work out daylight saving for the
  // local zone.
  t.tm_mon = 4;
  t.tm_mday = 22;
  t.tm_hour = 21;
  t.tm_min = 42;
  t.tm_sec = 33;
  t.tm_isdst = -1;
  const auto tp = std::chrono::system_clock::from_time_t(std::mktime(&t));
  // File names use dots in the time, while line stamps keep colons.
  EXPECT_EQ(LogFileSink::FileBaseName(tp), "2023-05-22 21.42.33");
  EXPECT_EQ(LogFileSink::LineTimeStamp(tp), "2023-05-22 21:42:33");
}

}  // namespace
