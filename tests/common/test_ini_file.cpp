/*
 * Exercises the INI reader and writer against real files in throwaway folders. It covers lookup
 * that ignores letter case and trims values, edits that keep the rest of the text and its line
 * endings, and saves that write a temporary file and rename it into place. Most tests check the
 * effect on disk through inode numbers, file modes and folder listings rather than through the
 * object's state. Later cases cover paths that must be refused, failed writes, cleanup of leftover
 * temporaries, and which symbolic links a save may follow. The link-owner cases run only as root,
 * because they need lchown to another user.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include "common/ini_file.h"
#include "test_folder.h"

// The section "[main]" and key " streamactive " match "Main" and "StreamActive", and the value " 1
// " reads as "1". Only the first '=' splits a line, so X reads "a=b". On save only the edited line
// changes; the other lines keep their original spacing and case.
TEST(IniFile, KeysAndSectionsIgnoreLetterCaseAndValuesAreTrimmed) {
  TempFolder folder;
  folder.Write("a.ini", "[main]\r\n streamactive = 1 \r\nX=a=b\r\n");
  IniFile ini(folder.path() + "a.ini");
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadString("Main", "StreamActive").value_or("?"), "1");
  EXPECT_EQ(ini.ReadString("Main", "X").value_or("?"), "a=b");
  EXPECT_FALSE(ini.ReadString("Main", "Missing").has_value());
  EXPECT_FALSE(ini.ReadString("Other", "X").has_value());
  ini.WriteString("Main", "X", "c");
  ASSERT_TRUE(ini.Save());
  // CR LF files stay CR LF.
  EXPECT_EQ(folder.Read("a.ini"), "[main]\r\n streamactive = 1 \r\nX=c\r\n");
}

// Writing to an absent section appends a new header and key at the end, with the file's own LF
// endings.
TEST(IniFile, MissingSectionIsAppended) {
  TempFolder folder;
  folder.Write("b.ini", "[Other]\nA=1\n");
  IniFile ini(folder.path() + "b.ini");
  ASSERT_TRUE(ini.Load());
  ini.WriteString("Main", "K", "v");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(folder.Read("b.ini"), "[Other]\nA=1\n[Main]\nK=v\n");
}

TEST(IniFile, MissingFileLoadsFalse) {
  TempFolder folder;
  IniFile ini(folder.path() + "none.ini");
  EXPECT_FALSE(ini.Load());
}

namespace {

namespace fs = std::filesystem;

// Names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so for a symlink the link's own inode is returned, not the target's; 0 means the
// stat failed.
ino_t Inode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The inode must change, which proves a new file was renamed over the old one. The 0640 mode must
// carry over to the new file, and no temporary may remain. The comment line and CRLF endings
// survive, and the new [Announce] section is appended with CRLF as well.
TEST(IniFile, SaveReplacesTheFileWholeAndKeepsItsMode) {
  TempFolder folder;
  folder.Write("c.ini", "; note\r\n[Main]\r\nA=1\r\n[Other]\r\nB=2\r\n");
  const std::string path = folder.path() + "c.ini";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const ino_t before = Inode(path);
  IniFile ini(path);
  ASSERT_TRUE(ini.Load());
  ini.WriteString("Main", "A", "2");
  ini.WriteString("Announce", "SAP", "1");
  ASSERT_TRUE(ini.Save()) << ini.Problem();
  EXPECT_EQ(folder.Read("c.ini"), "; note\r\n[Main]\r\nA=2\r\n[Other]\r\nB=2\r\n[Announce]\r\nSAP=1\r\n");
  EXPECT_NE(Inode(path), before) << "a new file renamed into place, not the old one rewritten";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"c.ini"}) << "no temporary file left";
}

// The save must write and rename inside the target's folder. The link in the app folder then
// survives as a link, and neither folder is left with a temporary.
TEST(IniFile, SymlinkedFileIsReplacedInItsTargetsFolder) {
  TempFolder app, elsewhere;
  elsewhere.Write("real.ini", "[Main]\nA=1\n");
  const std::string link = app.path() + "qmmusic.ini";
  ASSERT_EQ(::symlink((elsewhere.path() + "real.ini").c_str(), link.c_str()), 0);
  IniFile ini(link);
  ASSERT_TRUE(ini.Load());
  ini.WriteString("Main", "A", "2");
  ASSERT_TRUE(ini.Save()) << ini.Problem();
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(elsewhere.Read("real.ini"), "[Main]\nA=2\n");
  EXPECT_EQ(Names(app.path()), std::vector<std::string>{"qmmusic.ini"});
  EXPECT_EQ(Names(elsewhere.path()), std::vector<std::string>{"real.ini"});
}

// Something in the file's place that must be neither read nor replaced.
TEST(IniFile, SpecialFilesAreNotReadAndNotReplaced) {
  // Each case builds something at the settings path through make. The loop then checks that Load
  // fails with state unusable and a problem text, and that Save leaves the node's inode and size
  // as they were.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"symlink to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"symlink to a FIFO",
       [](const std::string& p) {
         ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink((p + ".fifo").c_str(), p.c_str()), 0);
       }},
      {"file over 1 MB",
       [](const std::string& p) {
         // The filler alone is kMaxFileSize bytes, so with the header lines the file is over the
         // limit; FileOfExactlyTheLimitIsRead covers the boundary from the other side.
         std::ofstream(p) << "[Main]\nA=1\n" << std::string(IniFile::kMaxFileSize, ';') << "\n";
       }},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string path = folder.path() + "x.ini";
    c.make(path);
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
    IniFile ini(path);
    EXPECT_FALSE(ini.Load()) << c.name;  // a FIFO would block here if it were opened for reading
    EXPECT_EQ(ini.State(), IniFile::FileState::unusable) << c.name;
    EXPECT_FALSE(ini.Problem().empty()) << c.name;
    ini.WriteString("Main", "A", "2");
    EXPECT_FALSE(ini.Save()) << c.name;
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
    // A fresh document over the same path (as a save does) is refused as well.
    IniFile fresh(path);
    fresh.WriteString("Main", "A", "3");
    EXPECT_FALSE(fresh.Save()) << c.name;
  }
}

// A value of kMaxFileSize characters makes the saved text larger than Load accepts, so Save
// refuses it and the file keeps its old content.
TEST(IniFile, TextThatCouldNotBeReadBackIsNotSaved) {
  TempFolder folder;
  folder.Write("g.ini", "[Main]\nA=1\n");
  IniFile ini(folder.path() + "g.ini");
  ASSERT_TRUE(ini.Load());
  ini.WriteString("Main", "A", std::string(IniFile::kMaxFileSize, 'v'));
  EXPECT_FALSE(ini.Save());
  EXPECT_EQ(folder.Read("g.ini"), "[Main]\nA=1\n");
}

TEST(IniFile, FileOfExactlyTheLimitIsRead) {
  TempFolder folder;
  std::string text = "[Main]\nA=1\n";
  // The header "[Main]\nA=1\n" is 11 bytes, and kMaxFileSize - 12 semicolons plus a newline bring
  // the total to exactly kMaxFileSize, which shows the limit is inclusive.
  text += std::string(IniFile::kMaxFileSize - text.size() - 1, ';') + "\n";
  folder.Write("d.ini", text);
  IniFile ini(folder.path() + "d.ini");
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadString("Main", "A").value_or("?"), "1");
}

// A write that fails part-way (here: the file size limit of the process, a real EFBIG from
// the kernel) leaves the old file as it was and no temporary file behind.
TEST(IniFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempFolder folder;
  const std::string old = "[Main]\nA=1\n";
  folder.Write("e.ini", old);
  IniFile ini(folder.path() + "e.ini");
  ASSERT_TRUE(ini.Load());
  // 5000 characters push the saved text past the 4096-byte soft limit set below, so the write
  // fails part-way through.
  ini.WriteString("Main", "A", std::string(5000, 'v'));
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Past RLIMIT_FSIZE the kernel raises SIGXFSZ, whose default action ends the process; ignoring
  // it makes the write fail with EFBIG instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved values can be restored below without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and the limit and handler are put back at once, before any check, so the
  // rest of the test process writes files normally even if this test fails.
  const bool saved_ok = ini.Save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved_ok);
  EXPECT_FALSE(ini.Problem().empty());
  EXPECT_EQ(folder.Read("e.ini"), old);
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"e.ini"});
}

// Per the expected listing, the temporary of process 1 is removed and the one carrying this
// process's pid is kept as still under way. The symlink named like a temporary is kept too, and
// the file it points to in victim is untouched; other.ini is left alone.
TEST(IniFile, StaleTemporariesOfEarlierRunsAreRemoved) {
  TempFolder folder, victim;
  folder.Write("f.ini", "[Main]\n");
  folder.Write(".f.ini.tmp-1-0-123", "[Main]\nA=");                                   // a killed save
  folder.Write(".f.ini.tmp-" + std::to_string(::getpid()) + "-7-1", "[Main]\n");      // under way here
  folder.Write("other.ini", "[Main]\n");
  victim.Write("keep", "data");
  ASSERT_EQ(::symlink((victim.path() + "keep").c_str(), (folder.path() + ".f.ini.tmp-2-0-1").c_str()), 0);
  // A temporary IniFile is enough here, since the cleanup needs only the path, not a loaded
  // document.
  IniFile(folder.path() + "f.ini").RemoveStaleTemporaries();
  std::vector<std::string> expected = {".f.ini.tmp-" + std::to_string(::getpid()) + "-7-1", ".f.ini.tmp-2-0-1",
                                       "f.ini", "other.ini"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(folder.path()), expected);
  EXPECT_EQ(victim.Read("keep"), "data");
}

// A save follows a link only when it is root's or the running user's and lies in a folder
// nobody else can write; any other link on the way ends the save and leaves every file as it
// was: nobody can make the program write elsewhere by placing a link.
TEST(IniFile, SaveFollowsOnlyLinksOfRootOrItsUserInFoldersNobodyElseCanWrite) {
  // Handing a link to another uid with lchown needs root, so the whole test is skipped for other
  // users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (links of another user)";
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* what;
    mode_t folderMode;      // of the folder holding the settings link
    uid_t linkOwner;        // of the settings link
    bool folderIsLink;      // the settings file is reached through a linked folder instead
    uid_t folderLinkOwner;  // of that folder link
    bool followed;
  };
  // Each case changes one thing from a root-owned link in a 0700 folder: the link owner, the
  // folder's write bits (group, others, sticky), or a linked folder in place of a linked file.
  // Only the link cases marked followed may be saved through.
  const Case cases[] = {
      {"own link in a folder of its own", 0700, 0, false, 0, true},
      {"own link in a folder all can read", 0755, 0, false, 0, true},
      {"link of another user", 0700, kOtherUser, false, 0, false},
      {"own link in a folder all can write", 0777, 0, false, 0, false},
      {"own link in a folder the group can write", 0770, 0, false, 0, false},
      {"own link in a sticky folder all can write", 01777, 0, false, 0, false},
      {"folder reached through an own link", 0755, 0, true, 0, true},
      {"folder reached through a link of another user", 0755, 0, true, kOtherUser, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder app, elsewhere;
    elsewhere.Write("target.ini", "[Main]\nA=1\n");
    // The mode is set on the folder that holds the link, not on the folder of the target.
    ASSERT_EQ(::chmod(app.path().c_str(), c.folderMode), 0);
    std::string settings = app.path() + "qmmusic.ini";
    if (c.folderIsLink) {
      const std::string dir = app.path() + "state";
      ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.c_str()), 0);
      // Here the folder link is the one chowned, so the rule has to apply to links in the middle
      // of the path, not only the last one.
      ASSERT_EQ(::lchown(dir.c_str(), c.folderLinkOwner, c.folderLinkOwner), 0);
      settings = dir + "/target.ini";
    } else {
      ASSERT_EQ(::symlink((elsewhere.path() + "target.ini").c_str(), settings.c_str()), 0);
      ASSERT_EQ(::lchown(settings.c_str(), c.linkOwner, c.linkOwner), 0);
    }
    IniFile ini(settings);
    // Load reads through any of these links; only Save applies the owner and folder rules.
    ASSERT_TRUE(ini.Load());  // reading is as before
    ini.WriteString("Main", "A", "2");
    EXPECT_EQ(ini.Save(), c.followed) << ini.Problem();
    // A refused save must leave the target's content as it was and create no temporary; Problem
    // then has to mention "not followed".
    EXPECT_EQ(elsewhere.Read("target.ini"), c.followed ? "[Main]\nA=2\n" : "[Main]\nA=1\n");
    EXPECT_EQ(Names(elsewhere.path()), std::vector<std::string>{"target.ini"}) << "no temporary file left";
    if (!c.followed) {
      EXPECT_NE(ini.Problem().find("not followed"), std::string::npos) << ini.Problem();
    }
    struct stat st{};
    ASSERT_EQ(::lstat(settings.c_str(), &st), 0);
    // In the linked-folder case lstat reaches the regular target file through "state/", so only
    // the file-link cases can check for a link.
    if (!c.folderIsLink) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    }
  }
}

// A chain of links is judged link by link; a dangling own link creates its target.
TEST(IniFile, EveryLinkOfAChainIsJudgedAndADanglingOwnLinkCreatesItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (links of another user)";
  TempFolder app, middle, elsewhere;
  elsewhere.Write("target.ini", "[Main]\nA=1\n");
  const std::string hop = middle.path() + "hop.ini";
  // hop belongs to another user, so although the app link is root's, the chain is refused at the
  // second link and target.ini keeps A=1.
  ASSERT_EQ(::symlink((elsewhere.path() + "target.ini").c_str(), hop.c_str()), 0);
  ASSERT_EQ(::lchown(hop.c_str(), 65534, 65534), 0);
  const std::string settings = app.path() + "qmmusic.ini";
  ASSERT_EQ(::symlink(hop.c_str(), settings.c_str()), 0);
  IniFile chained(settings);
  chained.Load();
  chained.WriteString("Main", "A", "2");
  EXPECT_FALSE(chained.Save());
  EXPECT_EQ(elsewhere.Read("target.ini"), "[Main]\nA=1\n");

  const std::string dangling = app.path() + "new.ini";
  ASSERT_EQ(::symlink((elsewhere.path() + "made.ini").c_str(), dangling.c_str()), 0);
  IniFile made(dangling);
  // made.ini does not exist when loading; Save must create it at the target of the root-owned
  // dangling link.
  made.Load();
  made.WriteString("Main", "A", "3");
  ASSERT_TRUE(made.Save()) << made.Problem();
  EXPECT_EQ(elsewhere.Read("made.ini"), "[Main]\nA=3\n");
}

// Temporaries are not removed through a link that a save would not follow.
TEST(IniFile, StaleTemporariesAreNotRemovedThroughALinkOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (links of another user)";
  TempFolder app, victim;
  victim.Write("f.ini", "[Main]\n");
  victim.Write(".f.ini.tmp-1-0-123", "someone else's");
  const std::string settings = app.path() + "qmmusic.ini";
  ASSERT_EQ(::symlink((victim.path() + "f.ini").c_str(), settings.c_str()), 0);
  // The link is another user's, so the cleanup must not look into the victim folder, and the
  // leftover temporary there survives.
  ASSERT_EQ(::lchown(settings.c_str(), 65534, 65534), 0);
  IniFile(settings).RemoveStaleTemporaries();
  EXPECT_EQ(victim.Read(".f.ini.tmp-1-0-123"), "someone else's");
}
