#include "core/PortableContractLib/model/mentions.h"

#include <gtest/gtest.h>

namespace quillomar::portable {
namespace mentions_test {

std::vector<std::string> Identities(const std::vector<DescriptionMention>& mentions) {
  std::vector<std::string> out;
  for (const DescriptionMention& m : mentions) out.push_back(m.Identity());
  return out;
}

const std::string kRev(64, 'a');

}  // namespace mentions_test

using namespace mentions_test;

TEST(DescriptionMentions, WhichLinksAreMentions) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"See [@Plan](quillomar:file/docs%2Fplan.md).", {"file:docs/plan.md"}},
      {"[@Plan](quillomar:File/plan.md)", {}},
      {"[@Plan](quillomar:file/docs/plan.md)", {}},
      {"[@Root](quillomar:folder/.)", {}},
      {"[@a](quillomar:app/)", {}},
      {"[@a](quillomar:app/x/y)", {}},
      {"[@a](quillomar:app/report) [@c](quillomar:capability/db) [@d](quillomar:deliveryFile/f1)",
       {"app:report", "capability:db", "deliveryFile:f1"}},
      {"[@old](quillomar:earlierDelivery/o1/" + kRev + ")", {"earlierDelivery:o1:" + kRev}},
      {"[@old](quillomar:earlierDelivery/o1/" + std::string(64, 'A') + ")", {}},
      {"[@x](quillomar:file/a%zz.md) and [@y](quillomar:playbook/rules.md)", {"playbook:rules.md"}},
      {"[@x](quillomar:widget/a)", {}},
      {"[@x](quillomar:file/a+b.md)", {"file:a+b.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Identities(DescriptionMentions(c.text)), c.want) << c.text;
}

TEST(DescriptionMentions, Labels) {
  auto m = DescriptionMentions(R"([@a \] b \q](quillomar:file/a.md))");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Label, R"(a ] b \q)");
  EXPECT_EQ(m[0].Path, "a.md");
  EXPECT_EQ(DescriptionMentions("[@](quillomar:app/x)")[0].Label, "");
}

TEST(DescriptionMentions, AddedMentions) {
  const std::string before = "[@Old name](quillomar:file/a.md)";
  const std::string after =
      "[@New name](quillomar:file/a.md) [@B](quillomar:file/b.md) [@B again](quillomar:file/b.md) "
      "[@App](quillomar:app/x)";
  EXPECT_EQ(Identities(AddedDescriptionMentions(before, after)), (std::vector<std::string>{"file:b.md", "app:x"}));
  EXPECT_EQ(AddedDescriptionMentions(before, after)[0].Label, "B");
}

}  // namespace quillomar::portable
