#include "core/PortableContractLib/model/appparams.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace appparams_test {

using testing::Outcome;

json::Value ParamJSON(std::string_view text) { return *json::Parse(text); }

AppParameter Scalar(std::string type, std::string label = "L") {
  AppParameter p;
  p.Type = std::move(type);
  p.Label = std::move(label);
  return p;
}

AppParameter Input(std::string type, int64_t order = 0) {
  AppParameter p = Scalar(std::move(type));
  p.Order = order;
  return p;
}

AppParameterContract Contract(std::map<std::string, AppParameter> props, std::vector<std::string> required = {}) {
  return AppParameterContract{"v1", std::move(props), std::move(required)};
}

AppParameterValues Values(std::string_view json) {
  AppParameterValues out;
  const json::Value parsed = ParamJSON(json);
  for (const json::Member& m : parsed.Members()) out[m.key] = m.value;
  return out;
}

DeliveryObject ParamObj(std::string id, std::string kind, std::string path = "") {
  DeliveryObject o;
  o.ID = std::move(id);
  o.Kind = std::move(kind);
  o.Path = std::move(path);
  return o;
}

DeliveryObject ParamApp(std::string id, std::string title, std::string_view values) {
  DeliveryObject o = ParamObj(std::move(id), "app");
  o.AppID = "app";
  o.Title = std::move(title);
  o.Parameters = AppParameterSnapshot{"v1", Values(values)};
  return o;
}

}  // namespace appparams_test

using namespace appparams_test;

TEST(AppParameters, Contracts) {
  std::map<std::string, AppParameter> sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen["p" + std::to_string(i)] = Scalar("string");
  seventeen = sixteen;
  seventeen["p16"] = Scalar("string");
  AppParameter negative = Scalar("string");
  negative.Order = -1;
  AppParameter fileDefault = Input("file");
  fileDefault.Default = json::Value::String("a.txt");
  AppParameter folderEnum = Input("folder");
  folderEnum.Enum = {"a"};
  AppParameter badDefault = Scalar("number");
  badDefault.Default = json::Value::String("x");
  struct Case {
    std::optional<AppParameterContract> c;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "ok"},
      {Contract(sixteen), "ok"},
      {Contract(seventeen), "App parameter contract is invalid"},
      {AppParameterContract{" ", {}, {}}, "App parameter contract is invalid"},
      {Contract({{"p", Scalar("string", std::string(81, 'l'))}}), "App parameter name is invalid"},
      {Contract({{"a/b", Scalar("string")}}), "App parameter name is invalid"},
      {Contract({{"p", negative}}), "invalid App parameter presentation"},
      {Contract({{"p", fileDefault}}), "App parameter \"p\": an input file has no default; the person chooses it"},
      {Contract({{"p", folderEnum}}),
       "App parameter \"p\": an input folder or file has only a label, description and order"},
      {Contract({{"p", Scalar("integer")}}), "App parameter: parameter type is unsupported"},
      {Contract({{"p", badDefault}}), "invalid App parameter default: "},
      {Contract({{"p", Scalar("string")}}, {"q"}), "App required parameter is invalid"},
      {Contract({{"p", Scalar("string")}}, {"p", "p"}), "App required parameter is invalid"},
  };
  for (const Case& c : cases) {
    const std::string got = Outcome(ValidateAppParameterContract(c.c));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

TEST(AppParameters, Snapshots) {
  AppParameterValues seventeen;
  for (int i = 0; i < 17; ++i) seventeen["p" + std::to_string(i)] = json::Value::Bool(true);
  // Values whose encoding takes exactly `total` bytes: a member "name":"text" costs the name, the text and 5 bytes,
  // plus a comma after the first. The texts are longer than a value may be, which is checked after the size.
  auto sized = [](size_t total) {
    AppParameterValues v;
    size_t used = 2;  // braces
    for (int i = 0; i < 16; ++i) {
      const std::string name = "p" + std::to_string(10 + i);
      const size_t overhead = name.size() + 5 + (i ? 1 : 0);
      const size_t left = total - used - overhead;
      const size_t text = i == 15 ? left : std::min<size_t>(left, 1000);
      v[name] = json::Value::String(std::string(text, 'x'));
      used += overhead + text;
    }
    return v;
  };
  struct Case {
    std::string version;
    std::optional<AppParameterValues> values;
    std::string want;
  };
  const Case cases[] = {
      {"", std::nullopt, "ok"},
      {"", AppParameterValues{}, "ok"},
      {"v1", Values(R"({"a":"x","b":2,"c":true,"d":{"path":"."},"e":{"reference":"r","path":"a.txt"}})"), "ok"},
      {"", Values(R"({"a":"x"})"), "App parameter snapshot requires its contract version"},
      {std::string(65, 'v'), std::nullopt, "App parameter snapshot is invalid"},
      {"v1", seventeen, "App parameter snapshot is invalid"},
      {"v1", Values(R"({"a":null})"), "App parameter values must be text, numbers, booleans or a chosen folder or file"},
      {"v1", Values(R"({"a":[1]})"), "App parameter values must be text, numbers, booleans or a chosen folder or file"},
      {"v1", Values(R"({"a":{"path":".","x":1}})"),
       "App parameter values must be text, numbers, booleans or a chosen folder or file"},
      {"v1", Values(R"({"a/b":1})"), "App parameter snapshot has an invalid name"},
      {"v1", AppParameterValues{{"a", json::Value::String(std::string(501, 'x'))}}, "App parameter value is too long"},
      {"v1", Values(R"({"a":1e400})"), "cannot"},
      {"v1", sized(16384), "App parameter value is too long"},
      {"v1", sized(16385), "App parameter snapshot exceeds its data limit"},
  };
  for (const Case& c : cases) {
    const std::string got = Outcome(ValidateAppParameterSnapshot(c.version, c.values));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  EXPECT_EQ(EncodeCanonical(sized(16384))->size(), 16384u);
}

TEST(AppParameters, ValuesAgainstContracts) {
  AppParameter date = Scalar("string");
  date.Format = "date";
  AppParameter color = Scalar("string");
  color.Enum = {"red", "blue"};
  const AppParameterContract c =
      Contract({{"n", Scalar("number")}, {"d", date}, {"color", color}, {"src", Input("folder")}}, {"n"});
  struct Case {
    std::string version;
    std::string values;
    bool required;
    std::string want;
  };
  const Case cases[] = {
      {"v1", R"({"n":1.0,"d":"2024-02-29","color":"red","src":{"path":"docs"}})", true, "ok"},
      {"v2", R"({"n":1})", true, "App parameter contract has changed"},
      {"v1", R"({"x":1})", true, "App parameters: value does not match JSON schema"},
      {"v1", R"({})", true, "App parameters: value does not match JSON schema"},
      {"v1", R"({})", false, "ok"},
      {"v1", R"({"n":"1"})", false, "App parameters: "},
      {"v1", R"({"color":"green"})", false, "App parameters: "},
      {"v1", R"({"d":"2024-02-30"})", false, "App date parameter must be an explicit date"},
      {"v1", R"({"d":"2024-2-3"})", false, "App date parameter must be an explicit date"},
      {"v1", R"({"src":{"path":"../x"}})", false, "App parameter values must be text, numbers, booleans"},
  };
  for (const Case& k : cases) {
    const std::string got = Outcome(validateAppParameters(c, k.version, Values(k.values), k.required));
    EXPECT_EQ(got.substr(0, k.want.size()), k.want) << k.values << " -> " << got;
  }
  EXPECT_EQ(Outcome(ValidateAppParameters(std::nullopt, "", std::nullopt)), "ok");
  EXPECT_EQ(Outcome(ValidateAppParameters(std::nullopt, "v1", std::nullopt)), "App has no business parameter contract");
  EXPECT_EQ(Outcome(ValidateAppParameterPreparation(c, "v1", Values(R"({})"))), "ok");
}

TEST(AppParameters, DigestsTellAbsentFromEmpty) {
  const auto absent = AppParametersDigest("v1", std::nullopt);
  const auto empty = AppParametersDigest("v1", AppParameterValues{});
  ASSERT_TRUE(absent && empty);
  EXPECT_NE(*absent, *empty);
  EXPECT_EQ(*EncodeCanonical(AppParameterSnapshot{"v1", std::nullopt}), R"({"contractVersion":"v1","values":null})");
}

TEST(AppParameters, InputKeysAndValues) {
  const AppParameterContract c =
      Contract({{"b", Input("file", 2)}, {"z", Input("folder", 1)}, {"a", Input("file", 1)}, {"s", Scalar("string")}});
  EXPECT_EQ(AppInputKeys(c), (std::vector<std::string>{"a", "z", "b"}));
  EXPECT_TRUE(AppInputKeys(std::nullopt).empty());

  EXPECT_TRUE(AppInputValue(ParamJSON(R"({"path":"."})")).Valid);
  EXPECT_FALSE(AppInputValue(ParamJSON(R"({"path":".","x":1})")).Valid);
  EXPECT_FALSE(AppInputValue(ParamJSON(R"({"reference":"r"})")).Valid);
  EXPECT_FALSE(AppInputValue(ParamJSON(R"({"reference":1,"path":""})")).Valid);
  EXPECT_FALSE(AppInputValue(ParamJSON(R"("docs")")).Valid);
  EXPECT_FALSE(validInputShape("", std::string(501, 'a')));
  EXPECT_TRUE(validInputShape("", std::string(500, 'a')));
  EXPECT_TRUE(validInputShape("r", ""));
  EXPECT_FALSE(validInputShape("", ""));
  EXPECT_EQ(*json::Write(normalizedInputValue(AppInput{"r", "x"}), json::kCompact), R"({"reference":"r","path":"x"})");
  EXPECT_EQ(*json::Write(normalizedInputValue(AppInput{"", "x"}), json::kCompact), R"({"path":"x"})");
}

TEST(AppParameters, ResolvingInputs) {
  const AppInputRange doveza{{}, true};
  const AppInputRange objects{{ScopeRef{"docs", "folder", "docs/", "Docs", ""}, ScopeRef{"f", "file", "a/b.txt", "F", ""},
                               ScopeRef{"root", "folder", ".", "Root", ""}},
                              false};
  struct Case {
    std::string reference, path, type;
    const AppInputRange* range;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ".", "folder", &doveza, "."},
      {"", ".", "file", &doveza, std::nullopt},
      {"", "a/b.txt", "file", &doveza, "a/b.txt"},
      {"docs", "", "folder", &doveza, std::nullopt},
      {"docs", "a/b.txt", "file", &objects, "docs/a/b.txt"},
      {"docs", "", "folder", &objects, "docs"},
      {"docs", "", "file", &objects, std::nullopt},
      {"f", "", "file", &objects, "a/b.txt"},
      {"f", "c.txt", "file", &objects, std::nullopt},
      {"root", "x", "file", &objects, "x"},
      {"missing", "", "folder", &objects, std::nullopt},
      {"", "docs", "folder", &objects, std::nullopt},
      {"docs", "", "string", &objects, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveAppInput(c.reference, c.path, c.type, *c.range), c.want) << c.reference << " " << c.path;
  }

  const AppParameterContract contract = Contract({{"in", Input("folder", 1)}, {"doc", Input("file", 2)},
                                                  {"gone", Input("file", 3)}, {"s", Scalar("string")}});
  const AppInputScopes got = AppInputs(
      contract, Values(R"({"in":{"reference":"docs","path":""},"doc":{"reference":"docs"},"gone":null,"s":"x"})"),
      objects);
  ASSERT_EQ(got.Scopes.size(), 1u);
  EXPECT_EQ(got.Scopes[0], (ScopeRef{"in", "folder", "docs", "L", ""}));
  EXPECT_EQ(got.Unresolved, (std::vector<std::string>{"doc"}));
}

TEST(AppParameters, InputsOfDeliveryObjects) {
  const auto without = WithoutFolderPathInputs(
      AppParameterSnapshot{"v1", Values(R"({"a":{"path":"x"},"b":{"reference":"r","path":""},"c":1})")});
  ASSERT_TRUE(without && without->Values);
  EXPECT_EQ(without->Values->size(), 2u);
  EXPECT_FALSE(without->Values->contains("a"));
  EXPECT_FALSE(WithoutFolderPathInputs(std::nullopt));

  std::vector<DeliveryObject> objects{ParamApp("a1", "My App", R"({"in":{"reference":"r1","path":"x"},"n":1})"),
                                      ParamApp("a2", "Other", R"({"in":{"reference":"r2","path":"y"}})")};
  RemapAppInputReferences(objects, {{"r1", "r9"}, {"r2", ""}});
  EXPECT_EQ(*EncodeCanonical(objects[0].Parameters->Values), R"({"in":{"path":"x","reference":"r9"},"n":1})");
  EXPECT_EQ(*EncodeCanonical(objects[1].Parameters->Values), R"({"in":{"path":"y"}})");

  std::vector<DeliveryObject> preset{ParamObj("r1", "folder", "docs"),
                                     ParamApp("a1", "My App", R"({"z":{"reference":"r1","path":""},"b":{"reference":"r7","path":""},"c":{"path":"."}})")};
  EXPECT_EQ(Outcome(validatePresetInputs(preset)),
            "My App: input b chooses a reference that isn't in this preset; choose it again");
  DropUnkeptInputs(preset);
  EXPECT_EQ(Outcome(validatePresetInputs(preset)), "ok");
  EXPECT_EQ(preset[1].Parameters->Values->size(), 2u);
}

}  // namespace quillomar::portable
