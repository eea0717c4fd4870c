#include "internal/telemetry/scrub.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillomar::telemetry {
namespace {

const std::string kE = "\xE2\x80\xA6";  // …

TEST(ScrubTest, Table) {
  struct Case {
    std::string name;
    bool text;  // ScrubText, else ScrubPath
    std::string in;
    Redactions r;
    std::string want;
  };
  const Case cases[] = {
      {"quoted path on the first line", true, "open \"C:\\Users\\x\\a.txt\" failed\nsecond line\nthird", {},
       "open \"" + kE + "\" failed " + kE},
      {"nested brace block", true, "before {a {b} c} after", {}, "before {" + kE + "} after"},
      {"unclosed brace takes the rest", true, "x {abc def", {}, "x {" + kE + "}"},
      {"stray closing brace stays", true, "a } b", {}, "a } b"},
      {"single quotes", true, "value='abc' ok", {}, "value='" + kE + "' ok"},
      {"apostrophe in a word", true, "it's fine", {}, "it's fine"},
      {"typographic quotes", true, "said \xE2\x80\x9Csecret\xE2\x80\x9D then `cmd` and \xC2\xABrest", {},
       "said " + kE + " then " + kE + " and " + kE},
      {"invalid bytes, one replacement per run", true, "a\xff\xfe" "b", {}, "a\xEF\xBF\xBD" "b"},
      {"carriage returns and white space runs", true, "  a\r\r b\t c  ", {}, "a b c"},
      {"400 letters", true, std::string(400, 'a'), {}, std::string(300, 'a') + kE},
      {"300 letters", true, std::string(300, 'a'), {}, std::string(300, 'a')},
      {"Folder root, other case", false, "D:\\work\\project\\x.pdf", {{}, {}, {}, {"D:\\Work\\Project"}},
       "<folder>\\x.pdf"},
      {"Folder root prefix of another", false, "D:\\Work\\Project2\\x.pdf", {{}, {}, {}, {"D:\\Work\\Project"}},
       "D:\\Work\\Project2\\x.pdf"},
      {"home directory", false, "C:\\Users\\someone\\Desktop", {{}, {"C:\\Users\\someone"}, {}, {}}, "~\\Desktop"},
      {"user name inside a word", false, "someones", {{"someone"}, {}, {}, {}}, "someones"},
      {"user name before an apostrophe", false, "someone's file", {{"someone"}, {}, {}, {}}, "<user>'s file"},
      {"Folder name as a word", false, "sync of Taxes failed", {{}, {}, {"Taxes"}, {}}, "sync of <folder> failed"},
      {"longest Folder name first", false, "Tax Returns and Tax", {{}, {}, {"Tax", "Tax Returns"}, {}},
       "<folder> and <folder>"},
      {"encoded user directory", false, "%2Fusers%2Fsomeone%2Fdocs", {}, "%2Fusers%2F<user>%2Fdocs"},
      {"user directory with a space", false, "C:\\Users\\First Last\\notes.txt", {}, "C:\\Users\\<user>\\notes.txt"},
      {"home directory then words", false, "opened /home/someone yesterday", {}, "opened /home/<user> yesterday"},
      {"home directory of a path", false, "/home/alice/x.txt", {}, "/home/<user>/x.txt"},
      {"empty", true, "", {}, ""},
  };
  for (const Case& c : cases) {
    const std::string got = c.text ? ScrubText(c.in, c.r) : ScrubPath(c.in, c.r);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ScrubTest, RuleHelpers) {
  EXPECT_EQ(longestFirst({" ", "ab", "abcd", "cd", ""}), (std::vector<std::string>{"abcd", "ab", "cd"}));
  EXPECT_EQ(replaceFold("x/a", "a", "R"), "x/a");            // needles under 2 bytes change nothing
  EXPECT_EQ(replaceFold("/srv/data/", "/SRV/ ", "R"), "R/data/");
  EXPECT_EQ(replaceFold("/srv/database", "/srv/data", "R"), "/srv/database");
  EXPECT_EQ(replaceWord("a..b", "..", "R"), "a..b");
  EXPECT_EQ(replaceWord("Bob_x bob", "bob", "R"), "Bob_x R");
  EXPECT_EQ(replaceWord("bob2 bob", "bob", "R"), "bob2 R");
}

TEST(ScrubTest, FolderCallbackFailuresLeaveTheListsEmpty) {
  Redactions local{{"u"}, {"/home/u"}, {}, {}};
  int calls = 0;
  Redactions r = WithFolders(local, [&] {
    ++calls;
    return std::make_pair(std::vector<std::string>{"N"}, std::vector<std::string>{"/r"});
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.FolderNames, std::vector<std::string>{"N"});
  Redactions failed = WithFolders(local, []() -> std::pair<std::vector<std::string>, std::vector<std::string>> {
    throw std::runtime_error("folders unavailable");
  });
  EXPECT_TRUE(failed.FolderNames.empty());
  EXPECT_EQ(failed.UserNames, local.UserNames);
}

TEST(ScrubTest, ErrorEventKeepsOnlyWhatMaySeeTheService) {
  ErrorEvent e;
  e.serverName = "host";
  e.message = "failed at /home/alice/x\nsecond";
  e.tags = {{"where", "main"}, {"secret", "s"}, {"device_id", "forged"}};
  e.contexts["os"] = json::Value::Object();
  e.contexts["culture"] = json::Value::Object();
  e.user.email = "a@b";
  e.breadcrumbs = json::Value::Array();
  e.attachments = {"a.txt"};
  ExceptionInfo x;
  x.type = "error";
  x.value = "open 'x'";
  StackFrame f;
  f.function = "run";
  f.absPath = "/home/alice/src/a.cpp";
  f.contextLine = "secret code";
  f.vars = json::Value::Object();
  x.stacktrace = Stacktrace{{f}};
  e.exceptions.push_back(x);
  ScrubErrorEvent(e, Redactions{}, {{"device_id", "d1"}, {"os", "linux/amd64"}}, "u1");
  EXPECT_EQ(e.serverName, "");
  EXPECT_EQ(e.message, "failed at /home/<user>/x " + kE);
  EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"device_id", "d1"}, {"os", "linux/amd64"}, {"where", "main"}}));
  EXPECT_EQ(e.contexts.size(), 1u);
  EXPECT_EQ(e.user.id, "u1");
  EXPECT_EQ(e.user.email, "");
  EXPECT_TRUE(e.breadcrumbs.IsNull());
  EXPECT_TRUE(e.attachments.empty());
  EXPECT_EQ(e.exceptions[0].value, "open '" + kE + "'");
  const StackFrame& g = e.exceptions[0].stacktrace->frames[0];
  EXPECT_EQ(g.absPath, "/home/<user>/src/a.cpp");
  EXPECT_EQ(g.contextLine, "");
  EXPECT_TRUE(g.vars.IsNull());
}

}  // namespace
}  // namespace quillomar::telemetry
