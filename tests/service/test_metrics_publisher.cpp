// The metrics file's timer: a write at once and then every 15 s on the loop's clock; paths it
// never writes, refused with one line; failed writes tried again with one line per kind of
// failure until a write succeeds; a new path or none from a reload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/metrics_publisher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = MetricsPublisher::Clock;

namespace {

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program folder with its logs, a settings folder elsewhere reached through a link, and a
// folder for the collector; the publisher writes a numbered text and keeps its log lines.
class PublisherTest : public ::testing::Test {
protected:
  PublisherTest() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-publisher-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(root_ / "app/logs");
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "textfile");
    fs::create_symlink(root_ / "state/qmmusic.ini", root_ / "app/qmmusic.ini");
    fs::create_directory_symlink(root_ / "state", root_ / "statelink");
  }
  ~PublisherTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  MetricsPublisher Publisher() {
    return MetricsPublisher({{(root_ / "app").string(), (root_ / "state").string(), (root_ / "app/logs").string()}},
                            [this] { return "tolvane_receivers " + std::to_string(++texts_) + "\n"; },
                            [this](const std::string& line) { lines_.push_back(line); });
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
  int texts_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace

TEST_F(PublisherTest, WritesAtOnceThenEveryFifteenSeconds) {
  MetricsPublisher p = Publisher();
  const std::string path = Path("textfile/tolvane.prom");
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(p.NextDue(), Clock::time_point::max());  // nothing configured: the loop sleeps on
  p.Configure(path, t0);
  EXPECT_EQ(p.NextDue(), t0);
  p.PublishIfDue(t0);
  EXPECT_EQ(Read(path), "tolvane_receivers 1\n");
  EXPECT_EQ(p.NextDue(), t0 + 15s);
  p.PublishIfDue(t0 + 14s);  // woken early (a request): nothing
  EXPECT_EQ(texts_, 1);
  p.PublishIfDue(t0 + 15s);
  EXPECT_EQ(Read(path), "tolvane_receivers 2\n");
  EXPECT_EQ(p.NextDue(), t0 + 30s);
  p.PublishIfDue(t0 + 31s);  // late: the grid stays
  EXPECT_EQ(p.NextDue(), t0 + 45s);
  p.PublishIfDue(t0 + 100s);  // a long stall: from now on
  EXPECT_EQ(p.NextDue(), t0 + 115s);
  EXPECT_EQ(texts_, 4);
  // The same path again (a reload that changed something else): nothing new.
  p.Configure(path, t0 + 101s);
  EXPECT_EQ(p.NextDue(), t0 + 115s);
  EXPECT_EQ(lines_, std::vector<std::string>{"Metrics: writing " + path + " every 15 s"});
  // None any more: the loop sleeps on, one line; the file stays as last written.
  p.Configure("", t0 + 102s);
  EXPECT_EQ(p.NextDue(), Clock::time_point::max());
  p.PublishIfDue(t0 + 200s);
  EXPECT_EQ(texts_, 4);
  EXPECT_EQ(lines_.back(), "Metrics: no metrics file is written");
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(PublisherTest, PathsNeverWrittenAreRefusedWithOneLine) {
  const Clock::time_point t0 = Clock::now();
  const std::string cases[] = {
      "tolvane.prom",                   // relative
      Path("textfile/tolvane.txt"),     // not .prom
      Path("app/tolvane.prom"),         // the program folder
      Path("app/logs/tolvane.prom"),    // the logs
      Path("state/tolvane.prom"),       // the settings file's folder, where its link leads
      Path("statelink/tolvane.prom"),   // the same through a link
      Path("textfile/../app/logs/x.prom"),
  };
  for (const std::string& path : cases) {
    lines_.clear();
    MetricsPublisher p = Publisher();
    p.Configure(path, t0);
    EXPECT_EQ(p.NextDue(), Clock::time_point::max()) << path;
    p.PublishIfDue(t0 + 60s);
    ASSERT_EQ(lines_.size(), 1u) << path;
    EXPECT_EQ(lines_[0].rfind("Metrics: TextfilePath \"" + path + "\" is not used: ", 0), 0u) << lines_[0];
  }
  EXPECT_EQ(texts_, 0);
  for (const char* name : {"app", "app/logs", "state", "textfile"})
    for (const auto& e : fs::directory_iterator(root_ / name))
      EXPECT_EQ(e.path().extension(), e.is_directory() ? "" : ".ini") << e.path();
}

// Failures that may pass: tried every 15 s, one line per kind until a write succeeds, then one
// line for that; a later failure is told again.
TEST_F(PublisherTest, FailedWritesAreTriedAgainWithOneLinePerKind) {
  MetricsPublisher p = Publisher();
  const fs::path folder = root_ / "later";
  const std::string path = (folder / "tolvane.prom").string();
  const std::string victim = Path("state/qmmusic.ini");
  std::ofstream(victim) << "[Main]\n";
  Clock::time_point t = Clock::now();
  p.Configure(path, t);  // the folder is missing: configured, with the one line that says so
  const auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      p.PublishIfDue(t);
      EXPECT_EQ(p.NextDue(), t + 15s);
      t += 15s;
    }
  };
  rounds(4);
  fs::create_directory(folder);
  fs::create_symlink(victim, path);
  rounds(4);
  EXPECT_EQ(Read(victim), "[Main]\n");
  fs::remove(path);
  rounds(2);
  EXPECT_EQ(Read(path), "tolvane_receivers 10\n");
  fs::remove(path);
  fs::create_directory(path);  // a folder in its place
  rounds(3);
  fs::remove(path);
  rounds(1);

  ASSERT_EQ(lines_.size(), 5u);
  const std::string again = "; trying again every 15 s";
  EXPECT_EQ(lines_[0].rfind("Metrics: " + path + " not written: the metrics folder cannot be opened: ", 0), 0u)
      << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(again)) << lines_[0];
  EXPECT_EQ(lines_[1], "Metrics: " + path + " not written: the metrics file is a symbolic link" + again);
  EXPECT_EQ(lines_[2], "Metrics: written again to " + path);
  EXPECT_EQ(lines_[3], "Metrics: " + path + " not written: the metrics file is not a regular file" + again);
  EXPECT_EQ(lines_[4], "Metrics: written again to " + path);
  EXPECT_EQ(Read(path), "tolvane_receivers 14\n");
}
