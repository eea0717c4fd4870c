#include "core/PortableContractLib/model/appdata.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace appdata_test {

using testing::Outcome;

AppDataDeclaration Decl(std::string conflicts, std::string title = "", std::string settle = "") {
  return AppDataDeclaration{"social/posts", std::move(conflicts), std::move(title), std::move(settle), std::nullopt};
}

AppDataGrant G(std::string folder, std::string at, std::string by = "Ann") {
  return AppDataGrant{std::move(folder), ParticipantRef{"", std::move(by), ""}, std::move(at)};
}

const char* kAskWithoutSettle =
    "runtime.appData declares conflicts \"ask\", so it names runtime.appData.settle: the id of a Python function in "
    "functions/ that describes what each device changed and returns the merged records a person chooses between, "
    "for example \"settle\" with {\"id\": \"settle\", \"entry\": \"functions/settle.py\", ...} in functions";

}  // namespace appdata_test

using namespace appdata_test;

TEST(AppData, FoldersNamesAndRecordIDs) {
  EXPECT_TRUE(ValidAppDataFolder("social/posts"));
  for (std::string bad : {"/social/posts", "social/posts/", "social\\posts", ".", "", ".quillomar/x"}) {
    EXPECT_FALSE(ValidAppDataFolder(bad)) << bad;
  }
  EXPECT_FALSE(ValidAppDataFolder(std::string(513, 'a')));
  EXPECT_EQ(NormalizeAppDataFolder(" \\social\\posts/ "), "social/posts");

  EXPECT_TRUE(ValidAppDataCollection(std::string(64, 'a')));
  EXPECT_FALSE(ValidAppDataCollection(std::string(65, 'a')));
  EXPECT_TRUE(ValidAppDataCollection("a b"));
  for (std::string bad : {".notes", "notes.", "a..b", " notes", ""}) EXPECT_FALSE(ValidAppDataCollection(bad)) << bad;
  EXPECT_TRUE(ValidAppDataRecordID(std::string(128, 'r')));
  EXPECT_FALSE(ValidAppDataRecordID(std::string(129, 'r')));
}

TEST(AppData, Declarations) {
  AppDataDeclaration slash = Decl("");
  slash.Suggest = "/social/posts";
  AppDataDeclaration withTemplate = Decl("merge");
  withTemplate.ResolveTemplate = AppDataResolveTemplate{"name", {{"status", "Status", ""}}};
  AppDataDeclaration twice = withTemplate;
  twice.Title = "name";
  struct Case {
    std::optional<AppDataDeclaration> d;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "ok"},
      {Decl(""), "ok"},
      {slash, "App data needs a suggested folder such as social/posts (no leading or trailing slash)"},
      {Decl("ASK"), "App data conflicts must be fork, latest, ask or merge"},
      {Decl("", "1x"), "runtime.appData.title names a top-level record field such as \"name\""},
      {Decl("ask", "name"), kAskWithoutSettle},
      {Decl("merge", "name", "settle"),
       "runtime.appData.settle is only used with conflicts \"ask\"; remove it or declare ask"},
      {Decl("ask", "name", "a/b"), "runtime.appData.settle names a function id declared in functions, such as \"settle\""},
      {Decl("ask", "name", "settle"), "ok"},
      {Decl("merge"),
       "runtime.appData with conflicts \"ask\" or \"merge\" names the record field that names a record for people, in "
       "runtime.appData.resolveTemplate.title or runtime.appData.title"},
      {withTemplate, "ok"},
      {twice,
       "runtime.appData declares the title twice; with resolveTemplate, name it only in "
       "runtime.appData.resolveTemplate.title"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(validateAppData(c.d)), c.want) << c.want;
  EXPECT_EQ(withTemplate.TitleField(), "name");
  EXPECT_EQ(Decl("", "t").TitleField(), "t");
}

TEST(AppData, ResolveTemplates) {
  std::vector<AppDataResolveField> many(33, AppDataResolveField{"k", "K", ""});
  for (size_t i = 0; i < many.size(); ++i) many[i].Key = "k" + std::to_string(i);
  struct Case {
    std::string title;
    std::vector<AppDataResolveField> fields;
    std::string want;
  };
  const Case cases[] = {
      {"_x", {{"status", "Status", "text"}}, "ok"},
      {"", {{"status", "Status", ""}},
       "runtime.appData.resolveTemplate.title names the top-level record field that names a record, such as \"name\""},
      {"name", many,
       "runtime.appData.resolveTemplate.fields lists 1 to 32 record fields to compare, such as {\"key\": \"status\", "
       "\"label\": \"Status\"}"},
      {"name", {{"a", "A", ""}, {std::string(65, 'k'), "K", ""}},
       "runtime.appData.resolveTemplate.fields[1].key must name a top-level record field such as \"status\""},
      {"name", {{std::string(64, 'k'), "K", ""}}, "ok"},
      {"name", {{"status", "S", ""}, {"status", "S", ""}},
       "runtime.appData.resolveTemplate.fields lists \"status\" twice; each key appears once"},
      {"name", {{"status", " ", ""}},
       "runtime.appData.resolveTemplate.fields[0] (status) needs a label people read, such as \"Status\""},
      {"name", {{"status", "Status", "date"}},
       "runtime.appData.resolveTemplate.fields[0] (status) format must be one of text, longtext, number, datetime, "
       "url, list"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(validateAppDataResolveTemplate(c.title, c.fields)), c.want) << c.want;
}

TEST(AppData, SettleQuestionsAnswersAndRecords) {
  const AppDataSettleQuestion q{"text", "Post text", {{"mine", "Mine", ""}, {"theirs", "Theirs", ""}}, "mine"};
  AppDataSettleQuestion one = q;
  one.Choices.resize(1);
  AppDataSettleQuestion seven = q;
  for (int i = 0; i < 5; ++i) seven.Choices.push_back({"c" + std::to_string(i), "C", ""});
  AppDataSettleQuestion badRecommend = q;
  badRecommend.Recommended = "other";
  AppDataSettleQuestion dupChoice = q;
  dupChoice.Choices[1].ID = "mine";
  struct Case {
    AppDataSettleQuestions qs;
    std::string want;
  };
  const Case cases[] = {
      {{{}, {}}, "settle returns what it merged, the questions to ask, or both"},
      {{{"Merged the tags."}, {}}, "ok"},
      {{std::vector<std::string>(21, "x"), {}}, "settle lists at most 20 changes it merged"},
      {{{" "}, {}}, "settle's merged changes are short sentences people read (at most 300 bytes)"},
      {{{}, std::vector<AppDataSettleQuestion>(21, q)}, "settle asks at most 20 questions; merge more of the changes itself"},
      {{{}, {one}}, "settle question \"text\" offers 2 to 6 choices"},
      {{{}, {seven}}, "settle question \"text\" offers 2 to 6 choices"},
      {{{}, {q, q}}, "settle question 2 needs its own id (letters, digits, - or _)"},
      {{{}, {dupChoice}}, "settle question \"text\" gives each choice its own id"},
      {{{}, {badRecommend}}, "settle question \"text\" recommends \"other\", which isn't one of its choices"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateAppDataSettleQuestions(c.qs)), c.want) << c.want;

  const AppDataSettleQuestions asked{{}, {q}};
  EXPECT_EQ(Outcome(ValidateAppDataSettleAnswers(asked, {{"text", "theirs"}})), "ok");
  EXPECT_EQ(Outcome(ValidateAppDataSettleAnswers(asked, {{"text", "theirs"}, {"x", "y"}})), "answer every question once");
  EXPECT_EQ(Outcome(ValidateAppDataSettleAnswers(asked, {{"other", "mine"}})), "answer \"Post text\"");
  EXPECT_EQ(Outcome(ValidateAppDataSettleAnswers(asked, {{"text", "both"}})),
            "\"both\" isn't one of the choices for \"Post text\"");

  // {"v":"<text>"} is 8 bytes of JSON around the text.
  auto record = [](size_t bytes) {
    return AppDataSettleRecord{std::map<std::string, json::Value>{{"v", json::Value::String(std::string(bytes - 8, 'x'))}}};
  };
  EXPECT_EQ(Outcome(ValidateAppDataSettleRecord(record(262144))), "ok");
  EXPECT_EQ(Outcome(ValidateAppDataSettleRecord(record(262145))), "settle's record is not JSON or is over 262144 bytes");
  EXPECT_EQ(Outcome(ValidateAppDataSettleRecord({})), "settle, given answers, returns {value: the whole record}");
}

TEST(AppData, Locations) {
  const std::string t1 = "2024-01-01T00:00:00Z", t2 = "2024-02-01T00:00:00Z", t3 = "2024-03-01T00:00:00Z";
  std::vector<AppDataGrant> many;
  for (int i = 0; i < 65; ++i) many.push_back(G("f" + std::to_string(100 + i), t1));
  struct Case {
    std::vector<AppDataGrant> grants;
    std::string want;
  };
  const Case cases[] = {
      {{G("a", t1), G("b", t1)}, "ok"},
      {{G("b", t1), G("a", t1)}, "invalid App data location"},
      {{G("a", t1), G("a", t2)}, "invalid App data location"},
      {many, "invalid App data location"},
      {{G("a", "")}, "invalid App data location"},
      {{G("a", t1, " ")}, "invalid App data location"},
      {{}, "invalid App data location"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ValidateAppDataLocation(AppDataLocation{1, "app", c.grants})), c.want) << c.grants.size();
  }
  EXPECT_EQ(Outcome(ValidateAppDataLocation(AppDataLocation{2, "app", {G("a", t1)}})), "invalid App data location");

  const AppDataLocation loc{1, "app", {G("x", t1), G("y", t2)}};
  EXPECT_EQ(loc.DefaultFolder("z"), "y");
  EXPECT_EQ(loc.DefaultFolder("x"), "x");
  EXPECT_EQ((AppDataLocation{1, "app", {G("x", t1), G("y", t1)}}).DefaultFolder("z"), "x");
  EXPECT_EQ(AppDataLocation{}.DefaultFolder("z"), "");
  EXPECT_FALSE(loc.Grant("x/").has_value());

  const AppDataLocation again = loc.WithGrant(G("x", t3, "Bob"));
  EXPECT_EQ(again.Folders[0].AllowedAt, t1);
  const AppDataLocation added = loc.WithGrant(G("a", t3));
  ASSERT_EQ(added.Folders.size(), 3u);
  EXPECT_EQ(added.Folders[0].Folder, "a");
  EXPECT_EQ(loc.Folders.size(), 2u);

  const auto merged = MergeAppDataLocations(std::nullopt, AppDataLocation{1, "app", {G("a", t2)}},
                                            AppDataLocation{1, "app", {G("b", t3), G("a", t1)}});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->Folders.size(), 2u);
  EXPECT_EQ(merged->Folders[0].Folder, "a");
  EXPECT_EQ(merged->Folders[0].AllowedAt, t1);
  EXPECT_EQ(merged->Folders[1].Folder, "b");
  // Equal times: the grantor whose name sorts first wins.
  const auto tie = MergeAppDataLocations(std::nullopt, AppDataLocation{1, "app", {G("a", t1, "Zed")}},
                                         AppDataLocation{1, "app", {G("a", t1, "Ann")}});
  EXPECT_EQ(tie->Folders[0].AllowedBy.DisplayName, "Ann");
  EXPECT_FALSE(MergeAppDataLocations(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(MergeAppDataLocations(std::nullopt, std::nullopt, loc), loc);
}

}  // namespace quillomar::portable
