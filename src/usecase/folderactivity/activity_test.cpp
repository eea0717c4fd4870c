#include "usecase/folderactivity/activity.h"

#include <gtest/gtest.h>

namespace quillomar::folderactivity {
namespace {

TEST(ProjectRecordChangeTest, Table) {
  struct Case {
    const char* kind;
    const char* before;
    const char* after;
    const char* title;   // or the error
    const char* detail;
    bool fails;
  };
  const Case cases[] = {
      {"app", "", R"({"title":"Budget","extra":1})", "Budget", "", false},
      {"app", R"({"title":"Old name"})", "", "Old name", "", false},
      {"delivery_preset", "", R"({"title":"Preset"})", "Preset", "", false},
      {"app_tags", "", "not even JSON", "App tags", "", false},
      {"outcome_group", "", R"({"title":"Q3 report","items":[]})", "Delivery submitted", "Q3 report", false},
      {"outcome_decision", "", R"({"kind":"confirmed","feedback":"ok"})", "Delivery confirmed", "ok", false},
      {"outcome_decision", "", R"({"kind":"changes_requested","feedback":"fix"})", "Changes requested", "fix", false},
      {"outcome_decision", "", R"({"kind":"reopened"})", "Review reopened", "", false},
      {"outcome_decision", "", R"({"kind":"rejected"})", "invalid Delivery review decision", "", true},
      {"outcome_revision", "", R"({"id":"rev-2"})", "Delivery revised", "rev-2", false},
      {"folder", "", "{}", "unknown activity record kind", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.after);
    auto a = ProjectRecordChange(c.kind, "apps", "rev-1", "entity", "updated", c.before, c.after);
    if (c.fails) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.title);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Title, c.title);
    EXPECT_EQ(a->Detail, c.detail);
    EXPECT_EQ(a->Importance, "high");
    EXPECT_EQ(a->Kind, c.kind);
  }
  auto empty = ProjectRecordChange("app", "apps", "", "", "", "", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), json::ErrUnexpectedEnd())) << empty.error().Message();
}

TEST(ActivityJSONTest, EvidenceIsNullAndRawRecordsStay) {
  auto a = ProjectRecordChange("app", "apps", "", "e1", "", "", R"({"title": "T", "n": 1.50})");
  ASSERT_TRUE(a);
  auto text = json::Marshal(*a);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"id":"","kind":"app","title":"T","sourceDomain":"apps","commitId":"","entityId":"e1",)"
            R"("after":{"title":"T","n":1.50},"evidence":null,"importance":"high","createdAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace quillomar::folderactivity
