/*
 * Tests the logging service writing into a temporary app folder: file name and line stamp forms,
 * the startup banner and system-information blocks, verbatim messages, pruning of old files,
 * rotation at the size limit, and behaviour with a blocked folder, after shutdown and under
 * concurrent writers. Before each test the fixture points AppFolder at the temp folder, resets
 * Settings to defaults and enables logging, and TearDown shuts logging down. Each line starts with
 * a 20-character stamp, so messages are compared from offset 20. Shutdown appends one final line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/globalvars.h"
#include "common/logfilesink.h"
#include "common/vxlogging.h"
#include "testfolder.h"

namespace fs = std::filesystem;

namespace {

// Sorted so that the dated names come in time order; directory order is unspecified.
std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LoggingTest : public ::testing::Test {
protected:
  void SetUp() override {
    AppFolder = folder.path();
    // Settings are reset before the defaults are applied, so no value carries over from an earlier
    // test.
    Settings = TServiceSettings{};
    SetDefaultSettings();
    LoggingEnabled = true;
  }
  void TearDown() override { ShutdownLogging(); }
  std::string Logs() const { return folder.path() + "logs/"; }
  std::string OnlyLogText() const {
    const auto files = LogFiles(Logs());
    // Expects a single file, then returns the last file's text, or empty when there is none.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : folder.Read("logs/" + files.back());
  }
  TTempFolder folder;
};

TEST_F(LoggingTest, FileNameAndLineForms) {
  InitLogging();
  LogStartupBanner();
  WriteLog("Service stopping...");
  ShutdownLogging();
  const auto files = LogFiles(Logs());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.log)")))
      << files[0];
  const auto lines = TTempFolder::Lines(OnlyLogText());
  // Seven banner lines, then the message, then the shutdown line.
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<std::string> banner(lines.begin(), lines.begin() + 7);
  EXPECT_EQ(banner[0], "Quillmark Background Music Service Version: Version 1.2");
  EXPECT_EQ(banner[1], "Build B2A");
  EXPECT_EQ(banner[2], "Computer Name: " + GetLocalComputerName());
  // These values come from SetDefaultSettings in SetUp.
  EXPECT_EQ(banner[3], "Multicast Address: 224.10.1.1");
  EXPECT_EQ(banner[4], "Multicast Port: 9876");
  EXPECT_EQ(banner[5], "Interface IP: 192.168.2.255");
  EXPECT_EQ(banner[6], "TTL: 128");
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[7], m, stamp)) << lines[7];
  EXPECT_EQ(m[1], "Service stopping...");
  ASSERT_TRUE(std::regex_match(lines[8], m, stamp)) << lines[8];
  EXPECT_EQ(m[1], "Quillmark Background Music Service logging shutting down");
}

TEST_F(LoggingTest, MessagesAreWrittenVerbatim) {
  InitLogging();
  // Braces and percent signs must not be taken as format placeholders.
  const std::vector<std::string> messages = {"{now}", "Client sent {OSVI} and {unknown}",
                                             "100% {} {0} %s"};
  for (const auto& m : messages) WriteLog(m);
  ShutdownLogging();
  const auto lines = TTempFolder::Lines(OnlyLogText());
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

TEST_F(LoggingTest, PrunesToFiveWithSevenOlderFiles) {
  fs::create_directory(Logs());
  const std::vector<std::string> older = {"2020-01-01 00.00.01.log", "2020-01-01 00.00.02.log",
                                          "2020-01-01 00.00.03.log", "2020-01-01 00.00.04.log",
                                          "2020-01-01 00.00.05.log", "2020-01-01 00.00.06.log",
                                          "notes.log"};
  for (const auto& n : older) folder.Write("logs/" + n, "old\n");
  folder.Write("logs/keep.txt", "not a log\n");
  InitLogging();
  auto files = LogFiles(Logs());
  // Every .log counts: 4 newest older ones by name plus the new one; other files stay.
  const std::vector<std::string> expected_old = {"2020-01-01 00.00.04.log", "2020-01-01 00.00.05.log",
                                                 "2020-01-01 00.00.06.log"};
  // notes.log sorts after the dated names, so it is one of the four older files kept; keep.txt is
  // not a .log and is neither counted nor removed.
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 3), expected_old);
  EXPECT_TRUE(std::regex_match(files[3], std::regex(R"(20\d\d-.*\.log)")));
  EXPECT_EQ(files[4], "keep.txt");
  EXPECT_EQ(files[5], "notes.log");
}

TEST_F(LoggingTest, RotatesOnceTheFileReachesTheLimit) {
  InitLogging();
  const std::string filler(999, 'x');
  for (int i = 0; i < 260; ++i) WriteLog(filler);  // 260 x 1020 bytes > 250000
  // The next file gets a new name: wait for the clock to give one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  WriteLog("after rotation");
  ShutdownLogging();
  const auto files = LogFiles(Logs());
  ASSERT_EQ(files.size(), 2u);
  const auto first = fs::file_size(Logs() + files[0]);
  // Rotation happens only after a write brings the file to the limit, so the first file ends at or
  // above it.
  EXPECT_GE(first, kLogFileMaxSize);
  const auto second = TTempFolder::Lines(folder.Read("logs/" + files[1]));
  // The second file holds only the line written after rotation and the shutdown line.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].substr(20), "after rotation");
  EXPECT_EQ(second[1].substr(20), "Quillmark Background Music Service logging shutting down");
}

TEST_F(LoggingTest, UnwritableFolderDoesNotHangAndDropsLines) {
  // A file in place of the logs folder: nothing can be created there, not even by root.
  folder.Write("logs", "in the way");
  InitLogging();
  LogSystemInfo();
  LogStartupBanner();
  for (int i = 0; i < 20000; ++i) WriteLog("line");  // more than the queue holds
  ShutdownLogging();
  // The test passes if shutdown returns and the blocking file is unchanged.
  EXPECT_EQ(folder.Read("logs"), "in the way");
}

TEST_F(LoggingTest, CallsAfterShutdownAreDropped) {
  InitLogging();
  ShutdownLogging();
  WriteLog("late");
  LogStartupBanner();
  // A second shutdown must do no harm; the one line left is the first shutdown's own.
  ShutdownLogging();
  const std::string text = OnlyLogText();
  EXPECT_EQ(text.find("late"), std::string::npos);
  EXPECT_EQ(TTempFolder::Lines(text).size(), 1u);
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
  const auto lines = TTempFolder::Lines(OnlyLogText());
  // 4 writers times 500 lines, plus the shutdown line.
  EXPECT_EQ(lines.size(), 2001u);
  // Each writer's lines keep their order.
  std::vector<int> next(4, 0);
  // The last line is the shutdown line and is skipped. next[t] holds the index each writer must
  // show next, so lines from different writers may interleave.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str() + 20, "writer %d line %d", &t, &n), 2) << lines[i];
    EXPECT_EQ(n, next[t]++);
  }
}

TEST(LogFileSink, FileBaseNameForm) {
  std::tm t{};
  t.tm_year = 2023 - 1900;
  // tm_mon counts from 0, so 4 is May; tm_isdst -1 lets mktime decide daylight saving from local
  // time.
  t.tm_mon = 4;
  t.tm_mday = 22;
  t.tm_hour = 21;
  t.tm_min = 42;
  t.tm_sec = 33;
  t.tm_isdst = -1;
  const auto tp = std::chrono::system_clock::from_time_t(std::mktime(&t));
  EXPECT_EQ(TLogFileSink::FileBaseName(tp), "2023-05-22 21.42.33");
  EXPECT_EQ(TLogFileSink::LineTimeStamp(tp), "2023-05-22 21:42:33");
}

}  // namespace
