#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "LaunchServices/DesktopEntry.h"

namespace {

using tw::ls::escapeValue;
using tw::ls::parseDesktopEntry;
using tw::ls::quoteExecArgument;
using tw::ls::splitExec;
using tw::ls::unescapeValue;

TEST(DesktopEntry, QuotesAnExecArgumentOnlyWhenItHoldsAReservedCharacter) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/tool", "/usr/bin/tool"},
      {"/a b/tool", "\"/a b/tool\""},
      {"/say \"hi\"", "\"/say \\\"hi\\\"\""},
      {"/$HOME/x", "\"/\\$HOME/x\""},
      {"/back\\slash", "\"/back\\\\slash\""},
      {"/tick`", "\"/tick\\`\""},
      {"/it's", "\"/it's\""},
      {"/100%", "/100%%"},
      {"/50% off", "\"/50%% off\""},
      {"/a=b;c", "\"/a=b;c\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteExecArgument(c.argument), c.quoted) << c.argument;
    EXPECT_EQ(splitExec(quoteExecArgument(c.argument)), std::vector<std::string>{c.argument}) << c.argument;
  }
}

TEST(DesktopEntry, SplitsExecIntoArgumentsAndDropsFieldCodes) {
  struct Case {
    std::string exec;
    std::optional<std::vector<std::string>> args;
  };
  const std::vector<Case> cases = {
      {"/bin/tool", std::vector<std::string>{"/bin/tool"}},
      {"/bin/tool  --flag   x", std::vector<std::string>{"/bin/tool", "--flag", "x"}},
      {"\"/my tool\" %U", std::vector<std::string>{"/my tool"}},
      {"tool 100%% --file=%f", std::vector<std::string>{"tool", "100%", "--file="}},
      {"tool \"\"", std::vector<std::string>{"tool", ""}},
      {"\"/a \\\\ \\$ \\` \\\"\"", std::vector<std::string>{"/a \\ $ ` \""}},
      {"\"/unclosed", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitExec(c.exec), c.args) << c.exec;
}

TEST(DesktopEntry, EscapesValuesForTheFileAndBack) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {" lead", "\\slead"},
      {"a\\b", "a\\\\b"},
      {"line\nbreak\ttab\rcr", "line\\nbreak\\ttab\\rcr"},
      {"\"quoted\\\\\"", "\"quoted\\\\\\\\\""},
      {"trail  ", "trail\\s\\s"},
      {"  ", "\\s\\s"},
      {"in between stays", "in between stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeValue(c.value), c.escaped) << c.value;
    EXPECT_EQ(unescapeValue(c.escaped), c.value) << c.escaped;
    // What is written reads back the same from a file, whose reader trims around values.
    const auto keys = parseDesktopEntry("[Desktop Entry]\nName=" + escapeValue(c.value) + "\n");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->at("Name"), c.value) << c.escaped;
  }
  EXPECT_EQ(unescapeValue("keep \\x and trailing \\"), "keep \\x and trailing \\");
}

TEST(DesktopEntry, ReadsOnlyTheDesktopEntryGroup) {
  const auto keys = parseDesktopEntry(
      "# comment\n"
      "[Other]\nName=wrong\n"
      "[Desktop Entry]\n"
      "Name = Spaced\r\n"
      "Exec=/bin/a\\sb\n"
      "Name=second\n"
      "no equals sign\n"
      "Name[de]=Lokal\n"
      "[Desktop Action x]\nExec=/bin/other\n"
      "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at("Name"), "Spaced");
  EXPECT_EQ(keys->at("Exec"), "/bin/a b");
  EXPECT_EQ(keys->at("Name[de]"), "Lokal");
  EXPECT_EQ(keys->count("Hidden"), 0u);
  EXPECT_EQ(keys->size(), 3u);

  EXPECT_FALSE(parseDesktopEntry("Name=x\nExec=/bin/x\n"));
  EXPECT_FALSE(parseDesktopEntry(""));
  EXPECT_TRUE(parseDesktopEntry("[Desktop Entry]")->empty());
}

}  // namespace
