// The metrics file for node_exporter's textfile collector: which paths are refused (relative,
// wrong suffix, inside the service's own folders however the path gets there, a link or a
// folder in the file's place), and the write: whole files only, replaced by rename, readable
// by the collector, nothing left beside it, never through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/textfile_writer.h"

namespace fs = std::filesystem;

namespace {

// A fresh temporary folder with a unique name, removed along with everything in it when the object
// is destroyed.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-textfile-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in its buffer, so it is given the string's own writable storage.
    path_ = mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the removal fails.
    fs::remove_all(path_, ec);
  }
  // Returns a string, so that the case tables and the writer's settings can be built from l.root /
  // "name" directly.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates or truncates the file and writes the text, following any link at the path.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A settings folder with its logs folder, a folder for node_exporter beside it, and links.
struct Layout {
  // alias points at the forbidden app folder and textlink at the allowed textfile folder. app2
  // shares the prefix "app" but is a different folder.
  Layout() {
    fs::create_directories(root / "app/logs");
    fs::create_directories(root / "app/sub");
    fs::create_directories(root / "app2");
    fs::create_directories(root / "textfile");
    fs::create_directory_symlink(root / "app", root / "alias");
    fs::create_directory_symlink(root / "textfile", root / "textlink");
  }
  TextfileWriter Writer(const std::string& path) const {
    // The forbidden folders are app/ and app/logs/, written with trailing slashes; the cases show
    // that app/sub and anything reached through alias count as inside app.
    return TextfileWriter({path, {root / "app/", root / "app/logs/"}});
  }
  Folder root;
};

}  // namespace

TEST(TextfileWriter, PathsRefusedAndAllowed) {
  Layout l;
  fs::create_directory(l.root / "textfile/folder.prom");
  // The link's target does not exist, and the path is still refused as a link, so the check looks
  // at the link itself.
  fs::create_symlink(l.root / "textfile/elsewhere.txt", l.root / "textfile/link.prom");  // dangling
  struct Case {
    std::string path;
    const char* reasonPart;  // empty: allowed
    TextfileProblem problem;
  } cases[] = {
      {"", "not absolute", TextfileProblem::notAbsolute},
      {"metrics.prom", "not absolute", TextfileProblem::notAbsolute},
      {"textfile/metrics.prom", "not absolute", TextfileProblem::notAbsolute},
      {l.root / "textfile/metrics.txt", "does not end in .prom", TextfileProblem::wrongSuffix},
      {l.root / "textfile/metrics.prom.tmp", "does not end in .prom", TextfileProblem::wrongSuffix},
      {l.root / "textfile/metrics.PROM", "does not end in .prom", TextfileProblem::wrongSuffix},
      {l.root / "textfile/.prom", "does not end in .prom", TextfileProblem::wrongSuffix},
      {l.root / "textfile/", "does not end in .prom", TextfileProblem::wrongSuffix},
      {l.root / "missing/metrics.prom", "cannot be opened", TextfileProblem::noFolder},
      {l.root / "textfile/folder.prom/x.prom", "", TextfileProblem::none},
      {l.root / "app/metrics.prom", "may not lie inside", TextfileProblem::forbidden},
      {l.root / "app/logs/metrics.prom", "may not lie inside", TextfileProblem::forbidden},
      {l.root / "app/sub/metrics.prom", "may not lie inside", TextfileProblem::forbidden},
      {l.root / "alias/metrics.prom", "may not lie inside", TextfileProblem::forbidden},
      {l.root / "textfile/../app/metrics.prom", "may not lie inside", TextfileProblem::forbidden},
      {l.root / "alias/../app/logs/metrics.prom", "may not lie inside", TextfileProblem::forbidden},
      {l.root / "alias/../app2/metrics.prom", "", TextfileProblem::none},  // up from the link's target: root/app2
      {l.root / "app2/metrics.prom", "", TextfileProblem::none},
      {l.root / "textfile/metrics.prom", "", TextfileProblem::none},
      {l.root / "textlink/metrics.prom", "", TextfileProblem::none},
      {l.root / "textfile/link.prom", "symbolic link", TextfileProblem::link},
      {l.root / "textfile/folder.prom", "not a regular file", TextfileProblem::notRegular},
  };
  for (const Case& c : cases) {
    const TextfileResult r = l.Writer(c.path).Check();
    // An empty reasonPart marks a path that must pass.
    if (std::string(c.reasonPart).empty()) {
      EXPECT_TRUE(r.Ok()) << c.path << ": " << r.reason;
    } else {
      EXPECT_NE(r.reason.find(c.reasonPart), std::string::npos) << c.path << ": " << r.reason;
      // Every refusal reason fits on one line.
      EXPECT_EQ(r.reason.find('\n'), std::string::npos);
    }
    EXPECT_EQ(r.problem, c.problem) << c.path << ": " << r.reason;
  }
}

TEST(TextfileWriter, ForbiddenFolderGivenThroughALink) {
  Layout l;
  // The forbidden folder is given only through the alias link, so the writer must resolve it to
  // app before comparing.
  const TextfileWriter writer({l.root / "app/metrics.prom", {l.root / "alias"}});
  EXPECT_FALSE(writer.Check().Ok());
  EXPECT_FALSE(writer.Write("x 1\n").Ok());
  // The refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(l.root / "app/metrics.prom"));
}

TEST(TextfileWriter, LinkInPlaceIsRefusedAndItsTargetUntouched) {
  Layout l;
  // A file in the forbidden folder that the link in the metrics file's place points at.
  const std::string victim = l.root / "app/qmmusic.ini";
  Write(victim, "[Main]\n");
  const std::string path = l.root / "textfile/tolvane.prom";
  fs::create_symlink(victim, path);
  const TextfileResult r = l.Writer(path).Write("tolvane_receivers 0\n");
  EXPECT_FALSE(r.Ok());
  EXPECT_NE(r.reason.find("symbolic link"), std::string::npos) << r.reason;
  EXPECT_EQ(Read(victim), "[Main]\n");
  EXPECT_TRUE(fs::is_symlink(path));
  // A refused write leaves the link in place and no temporary file beside it.
  EXPECT_FALSE(fs::exists(l.Writer(path).TemporaryPath()));
}

TEST(TextfileWriter, WritesWholeFileForTheCollectorAndLeavesNothingBeside) {
  Layout l;
  const std::string path = l.root / "textfile/tolvane.prom";
  // With a umask of 077, a newly created file would normally get mode 0600. The 0644 checked below
  // shows that the writer sets the mode itself, and the mask is restored at once.
  const mode_t oldMask = ::umask(077);
  const TextfileResult first = l.Writer(path).Write("tolvane_receivers 1\n");
  ::umask(oldMask);
  ASSERT_TRUE(first.Ok()) << first.reason;
  EXPECT_EQ(Read(path), "tolvane_receivers 1\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // node_exporter runs as a user of its own

  // Replaced, not rewritten in place: whoever has the old file open still reads it whole.
  std::ifstream old(path, std::ios::binary);
  ASSERT_TRUE(l.Writer(path).Write("tolvane_receivers 2\n").Ok());
  struct stat st2 {};
  ASSERT_EQ(::lstat(path.c_str(), &st2), 0);
  // A different inode shows that the path now names a new file put there by rename.
  EXPECT_NE(st.st_ino, st2.st_ino);
  std::stringstream s;
  s << old.rdbuf();
  EXPECT_EQ(s.str(), "tolvane_receivers 1\n");
  EXPECT_EQ(Read(path), "tolvane_receivers 2\n");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(l.root / "textfile")) names.push_back(e.path().filename().string());
  // Only the metrics file remains, and no temporary file is left over.
  EXPECT_EQ(names, std::vector<std::string>{"tolvane.prom"});
}

TEST(TextfileWriter, LeftoverTemporaryNameIsTakenOverNeverFollowed) {
  Layout l;
  const std::string path = l.root / "textfile/tolvane.prom";
  const TextfileWriter writer = l.Writer(path);
  const std::string temporary = writer.TemporaryPath();
  // The temporary file sits in the same folder as the target, so the rename stays within one
  // filesystem.
  EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(path).parent_path());
  EXPECT_FALSE(temporary.ends_with(".prom"));

  // A partial leftover at the temporary name is taken over, and no trace of it remains after the
  // rename.
  Write(temporary, "half a fi");
  ASSERT_TRUE(writer.Write("a 1\n").Ok());
  EXPECT_EQ(Read(path), "a 1\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

  const std::string victim = l.root / "app/qmmusic.ini";
  Write(victim, "[Main]\n");
  // A link at the temporary name leading to a file in the forbidden folder must be replaced, not
  // written through.
  fs::create_symlink(victim, temporary);
  ASSERT_TRUE(writer.Write("a 2\n").Ok());
  EXPECT_EQ(Read(path), "a 2\n");
  EXPECT_EQ(Read(victim), "[Main]\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

// A reader that reads the file over and over while it is replaced sees one content or the
// other, never a mixture or a part.
TEST(TextfileWriter, ReadersSeeOnlyWholeFiles) {
  Layout l;
  const std::string path = l.root / "textfile/tolvane.prom";
  const TextfileWriter writer = l.Writer(path);
  const std::string small = "tolvane_receivers 0\n";
  std::string large;
  // 4000 lines of about 51 bytes each, roughly 200 KB, far larger than the small text.
  for (int i = 0; i < 4000; ++i) large += "tolvane_receiver_jitter_seconds{ssrc=\"" + std::to_string(i) + "\"} 0.001\n";
  ASSERT_TRUE(writer.Write(small).Ok());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = Read(path);
      // A missing file reads as empty and counts as torn here, so the path must never be absent
      // between writes.
      if (text != small && text != large) ++torn;
      ++reads;
    }
  });
  int failures = 0;
  for (int i = 0; i < 300; ++i)
    if (!writer.Write(i % 2 ? small : large).Ok()) ++failures;
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  // Confirms the reader ran at least once while the writes went on.
  EXPECT_GT(reads, 0);
}
