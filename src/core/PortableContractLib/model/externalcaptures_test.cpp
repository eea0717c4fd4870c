#include "core/PortableContractLib/model/externalcaptures.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace externalcaptures_test {

using testing::Outcome;

ExternalCapture Web(int n, std::string source = "websearch:q") {
  std::string id = std::to_string(n);
  id = std::string(64 - id.size(), 'a') + id;
  return ExternalCapture{id, std::move(source), "", "Result", "2024-01-02T03:04:05Z", "web_search", "", "", "", 10,
                         false};
}

TEST(ExternalCapturesTest, ListValidation) {
  std::vector<ExternalCapture> list;
  for (int i = 0; i < 500; ++i) list.push_back(Web(i));
  EXPECT_EQ(Outcome(ValidateExternalCaptures(list)), "ok");
  list.push_back(Web(500));
  EXPECT_EQ(Outcome(ValidateExternalCaptures(list)), "too many external captures");

  EXPECT_EQ(Outcome(ValidateExternalCaptures({Web(1, "websearch:a"), Web(1, "websearch:b")})), "ok");
  EXPECT_EQ(Outcome(ValidateExternalCaptures({Web(1), Web(1)})), "duplicate external capture");
  ExternalCapture bad = Web(2);
  bad.SizeBytes = 0;
  EXPECT_EQ(Outcome(ValidateExternalCaptures({Web(1), bad})), "invalid external capture");
}

TEST(ExternalCapturesTest, KeysAndSourceRef) {
  ExternalCapture c = Web(1);
  EXPECT_EQ(c.SourceKey(), "web");
  c.Via = "external_ai";
  EXPECT_EQ(c.SourceKey(), "external-ai");
  c.Via = "mcp";
  c.ServerID = "srv";
  EXPECT_EQ(c.SourceKey(), "mcp:srv");
  EXPECT_TRUE(c.Same(Web(1)));
  EXPECT_FALSE(c.Same(Web(1, "other")));
  AppSourceRef ref = c.SourceRef();
  EXPECT_EQ(ref.Kind, "external");
  EXPECT_EQ(ref.ContentHash, c.ID);
  EXPECT_EQ(ref.Title, "Result");
  EXPECT_TRUE(ValidAppSourceRef(ref));
}

TEST(ExternalCapturesTest, BoundedList) {
  ExternalCaptures one;
  one.Limit = 1;
  one.Add(Web(1));
  one.Add(Web(1));
  one.Add(Web(2));
  one.Add(Web(2));
  EXPECT_EQ(one.Values().size(), 1u);
  EXPECT_EQ(one.Omitted(), 1);

  for (int limit : {0, 600}) {
    ExternalCaptures list;
    list.Limit = limit;
    for (int i = 0; i < 501; ++i) list.Add(Web(i));
    EXPECT_EQ(list.Values().size(), 500u) << limit;
    EXPECT_EQ(list.Omitted(), 1) << limit;
  }

  ExternalCaptures counted;
  counted.Add(Web(1));
  counted.Leave(Web(1));  // kept: not omitted
  for (int i = 2; i < 5; ++i) counted.Leave(Web(i));
  counted.AddOmitted("a", 2);
  counted.AddOmitted("b", 4);
  counted.AddOmitted("b", 1);
  counted.AddOmitted("c", 0);
  counted.AddOmitted("c", -3);
  counted.AddInheritedOmitted(5);
  EXPECT_EQ(counted.Omitted(), 9);
  counted.AddInheritedOmitted(12);
  counted.AddInheritedOmitted(3);
  EXPECT_EQ(counted.Omitted(), 12);
  counted.Add(Web(3));  // left out before: stays out
  EXPECT_EQ(counted.Values().size(), 1u);
}

}  // namespace externalcaptures_test
}  // namespace quillomar::portable
