/*
 * Checks the basic TIniFile contract in a temporary folder: sections and keys found regardless of
 * letter case, trimmed values, saves that keep the file's own line endings, a missing section
 * appended, and Load reporting false for a missing file.
 */
#include <gtest/gtest.h>

#include "common/inifile.h"
#include "testfolder.h"

TEST(IniFile, KeysAndSectionsIgnoreLetterCaseAndValuesAreTrimmed) {
  TTempFolder folder;
  folder.Write("a.ini", "[main]\r\n streamactive = 1 \r\nX=a=b\r\n");
  TIniFile ini(folder.path() + "a.ini");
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

TEST(IniFile, MissingSectionIsAppended) {
  TTempFolder folder;
  folder.Write("b.ini", "[Other]\nA=1\n");
  TIniFile ini(folder.path() + "b.ini");
  ASSERT_TRUE(ini.Load());
  ini.WriteString("Main", "K", "v");
  ASSERT_TRUE(ini.Save());
  // The new section goes after the last existing one, with LF endings.
  EXPECT_EQ(folder.Read("b.ini"), "[Other]\nA=1\n[Main]\nK=v\n");
}

TEST(IniFile, MissingFileLoadsFalse) {
  TTempFolder folder;
  TIniFile ini(folder.path() + "none.ini");
  EXPECT_FALSE(ini.Load());
}
