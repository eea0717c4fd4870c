#include "core/DefinitionCoreLib/definitioncore.h"

#include <gtest/gtest.h>

namespace quillomar::definitioncore {
namespace definitioncore_test {

TEST(DefinitionCore, EncodesInKeyOrderLeavingOutEmptyMembers) {
  DefinitionCore d;
  d.Kind = "python";
  d.PythonCode = "print(1)";
  d.PythonFiles = {{"src/b.py", "x"}, {"src/a.py", "y"}};
  d.ResultSchema = *json::Parse(R"({"z":1,"a":0.0})");
  d.Policy = {"structured", "read_only", "none"};
  auto text = json::Marshal(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"j({"kind":"python","pythonCode":"print(1)","pythonFiles":{"src/a.py":"y","src/b.py":"x"},)j"
            R"("resultSchema":{"a":0.0,"z":1},"policy":{"interactionMode":"structured","filesystem":"read_only","approval":"none"}})");
  DefinitionCore back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back.PythonFiles, d.PythonFiles);
  EXPECT_EQ(back.Policy, d.Policy);
  EXPECT_FALSE(back.LLMPolicy);
}

TEST(DefinitionCore, RefusesUnknownMembersAndNonObjectSchemas) {
  DefinitionCore d;
  EXPECT_FALSE(json::Unmarshal(R"({"kind":"python","other":1})", d));
  EXPECT_FALSE(json::Unmarshal(R"({"kind":"python","resultSchema":[]})", d));
  EXPECT_FALSE(json::Unmarshal(R"({"kind":"python","pythonFunctions":[{"inputSchema":"x"}]})", d));
}

}  // namespace definitioncore_test
}  // namespace quillomar::definitioncore
