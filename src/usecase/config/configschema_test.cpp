#include "usecase/config/configschema.h"

#include <gtest/gtest.h>

namespace quillomar::configservice {
namespace {

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

ConfigField Field(std::string name, std::string type) {
  ConfigField f;
  f.name = std::move(name);
  f.label = f.name;
  f.type = std::move(type);
  return f;
}

TEST(ConfigManagerTest, RegistrationAndLookup) {
  auto m = NewConfigManager();
  EXPECT_EQ(m->RegisterSchema(ConfigSchema{}).error().Message(), "schema ID is required");
  ConfigSchema s;
  s.id = "p";
  ASSERT_TRUE(m->RegisterSchema(s));
  EXPECT_EQ(m->RegisterSchema(s).error().Message(), "schema with ID 'p' already registered");
  EXPECT_EQ(m->GetSchema("x").error().Message(), "schema not found: x");
  EXPECT_EQ(m->ValidateConfig("x", {}).error().Message(), "schema not found: x");
  EXPECT_TRUE(m->GetSchema("p"));
}

TEST(ConfigManagerTest, ValidateTable) {
  auto m = NewConfigManager();
  // One schema per row keeps the rows independent of each other.
  struct Case {
    const char* name;
    ConfigField field;
    const char* value;  // nullptr: the key is missing
    const char* want;   // nullptr: passes
  };
  ConfigField select = Field("f", "select");
  select.options = {{"a", "A"}, {"b", "B"}};
  select.allowCustomValue = true;
  ConfigField minLen = Field("f", "string");
  minLen.validation = Validation{};
  minLen.validation->minLength = 3;
  ConfigField maxLen = Field("f", "textarea");
  maxLen.validation = Validation{};
  maxLen.validation->maxLength = 2;
  ConfigField pattern = Field("f", "string");
  pattern.validation = Validation{};
  pattern.validation->pattern = "^[a-z]+$";
  ConfigField bounds = Field("f", "number");
  bounds.validation = Validation{};
  bounds.validation->min = 1.5;
  bounds.validation->max = 10;
  ConfigField items = Field("f", "array");
  items.validation = Validation{};
  items.validation->minLength = 1;
  items.validation->maxLength = 2;
  ConfigField custom = Field("f", "string");
  custom.validation = Validation{};
  custom.validation->customFunc = "no-x";
  ConfigField unknownCustom = Field("f", "string");
  unknownCustom.validation = Validation{};
  unknownCustom.validation->customFunc = "nobody";
  ConfigField requiredField = Field("f", "string");
  requiredField.required = true;

  const Case cases[] = {
      {"required missing", requiredField, nullptr, "Field 'f' is required"},
      {"required null", requiredField, "null", nullptr},
      {"optional missing", Field("f", "number"), nullptr, nullptr},
      {"number whole", Field("f", "number"), "12", nullptr},
      {"number fraction", Field("f", "number"), "12.5", nullptr},
      {"number as text", Field("f", "number"), "\"12\"", "validation failed for field f: expected number, got string: 12"},
      {"number as bool", Field("f", "number"), "true", "validation failed for field f: expected number, got bool"},
      {"string as number", Field("f", "password"), "1", "validation failed for field f: expected string, got float64"},
      {"select as number", Field("f", "select"), "1",
       "validation failed for field f: expected string for select field, got float64"},
      {"slider as bool", Field("f", "slider"), "false",
       "validation failed for field f: expected string for slider field, got bool"},
      {"boolean", Field("f", "boolean"), "\"yes\"", "validation failed for field f: expected boolean, got string"},
      {"object", Field("f", "object"), "[]", "validation failed for field f: expected object, got []interface {}"},
      {"array", Field("f", "array-object"), "{}",
       "validation failed for field f: expected array, got map[string]interface {}"},
      {"id-value ok", Field("f", "id-value-array"), R"([{"id":"a","value":"b"}])", nullptr},
      {"id-value not object", Field("f", "id-value-array"), R"([{"id":"a","value":"b"},3])",
       "validation failed for field f: expected object at index 1, got float64"},
      {"id-value empty id", Field("f", "id-value-array"), R"([{"id":"","value":"b"}])",
       "validation failed for field f: expected non-empty string id at index 0"},
      {"id-value no value", Field("f", "id-value-array"), R"([{"id":"a"}])",
       "validation failed for field f: expected non-empty string value at index 0"},
      {"unknown type passes", Field("f", "colour"), "[1]", nullptr},
      {"select option", select, "\"a\"", nullptr},
      {"select other option", select, "\"c\"", "validation failed for field f: invalid option: c"},
      {"minLength counts characters", minLen, "\"\xc3\xa9\xc3\xa9\"",
       "validation failed for field f: length must be at least 3 characters"},
      {"minLength met", minLen, "\"\xc3\xa9\xc3\xa9\xc3\xa9\"", nullptr},
      {"maxLength", maxLen, "\"abc\"", "validation failed for field f: length must be at most 2 characters"},
      {"pattern", pattern, "\"ab1\"", "validation failed for field f: value does not match pattern ^[a-z]+$"},
      {"pattern ok", pattern, "\"ab\"", nullptr},
  
      {"below min", bounds, "1", "validation failed for field f: value must be at least 2"},
      {"above max", bounds, "10.5", "validation failed for field f: value must be at most 10"},
      {"too few items", items, "[]", "validation failed for field f: array must contain at least 1 items"},
      {"too many items", items, "[1,2,3]", "validation failed for field f: array must contain at most 2 items"},
      {"custom", custom, "\"x\"", "validation failed for field f: x is not allowed"},
      {"custom ok", custom, "\"y\"", nullptr},
      {"custom unknown", unknownCustom, "\"x\"", nullptr},
  };
  m->RegisterValidator("no-x", [](const json::Value& v, const ConfigField&) -> Status {
    if (v.Text() == "x") return Fail(Error("x is not allowed"));
    return Ok();
  });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSchema s;
    s.id = "case-" + std::to_string(n++);
    ConfigSection sec;
    sec.fields.push_back(c.field);
    s.sections.push_back(sec);
    ASSERT_TRUE(m->RegisterSchema(s));
    Settings cfg;
    cfg["ignored"] = J("{}");
    if (c.value != nullptr) cfg["f"] = J(c.value);
    auto st = m->ValidateConfig(s.id, cfg);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(ConfigManagerTest, BadPatternAndFirstFailureWins) {
  auto m = NewConfigManager();
  ConfigSchema s;
  s.id = "s";
  ConfigSection sec;
  ConfigField a = Field("a", "string");
  a.validation = Validation{};
  a.validation->pattern = "(";
  ConfigField b = Field("b", "number");
  b.required = true;
  sec.fields = {a, b};
  s.sections.push_back(sec);
  ASSERT_TRUE(m->RegisterSchema(s));
  auto st = m->ValidateConfig("s", {{"a", J("\"x\"")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("validation failed for field a: invalid pattern: ", 0), 0u)
      << st.error().Message();
  st = m->ValidateConfig("s", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Field 'b' is required");
}

TEST(BindingTest, SectionsFieldsAndPrefixStripping) {
  ConfigSchema s;
  ConfigSection plain;
  plain.binding = ConfigBinding{"runtime", ""};
  plain.fields = {Field("host", "string"), Field("absent", "string")};
  ConfigSection prefixed;
  prefixed.binding = ConfigBinding{"runtime", "proxy_"};
  prefixed.fields = {Field("proxy_url", "string"), Field("proxy_enabled", "boolean"), Field("timeout", "number"),
                     Field("proxy_ ", "string")};
  ConfigSection other;
  other.binding = ConfigBinding{"other", ""};
  other.fields = {Field("x", "string")};
  s.sections = {plain, prefixed, other};
  Settings cfg{{"host", J("\"h\"")}, {"proxy_url", J("\"u\"")}, {"proxy_enabled", J("true")},
               {"timeout", J("5")}, {"x", J("1")}, {"proxy_ ", J("1")}};

  EXPECT_EQ(GetSectionsByBindingKey(nullptr, "runtime").error().Message(), "schema is required");
  EXPECT_EQ(GetSectionsByBindingKey(&s, "none").error().Message(), "binding key not found: none");
  EXPECT_EQ(GetFieldsByBindingKey(&s, "runtime")->size(), 6u);
  auto bound = GetConfigByBindingKey(&s, cfg, "runtime");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->size(), 5u);
  EXPECT_EQ(bound->count("x"), 0u);

  auto stripped = GetPrefixStrippedRuntimeConfigForBinding(&s, cfg, "runtime");
  ASSERT_TRUE(stripped);
  Settings want{{"host", J("\"h\"")}, {"url", J("\"u\"")}, {"timeout", J("5")}};
  EXPECT_EQ(*stripped, want);
}

TEST(SchemaJSONTest, OptionalKeysAreLeftOutAndReadBack) {
  ConfigSchema s;
  s.id = "id";
  s.name = "n";
  s.version = "1";
  ConfigSection sec;
  sec.id = "sec";
  sec.title = "t";
  ConfigField f = Field("f", "select");
  f.options = {{"a", "A"}};
  f.validation = Validation{};
  f.validation->min = 0;
  f.conditional = Conditional{};
  f.conditional->op = "eq";
  f.conditional->field = "g";
  f.conditional->value = J("\"v\"");
  sec.fields.push_back(f);
  s.sections.push_back(sec);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"id","name":"n","version":"1","sections":[{"id":"sec","title":"t","fields":[{"name":"f",)"
            R"("label":"f","type":"select","required":false,"options":[{"value":"a","label":"A"}],)"
            R"("validation":{"min":0},"conditional":{"field":"g","operator":"eq","value":"v"}}]}]})");
  ConfigSchema back;
  ASSERT_TRUE(json::Decode(J(*text), back));
  auto again = json::Marshal(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

}  // namespace
}  // namespace quillomar::configservice
