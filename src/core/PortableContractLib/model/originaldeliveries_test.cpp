#include "core/PortableContractLib/model/originaldeliveries.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace originaldeliveries_test {

using testing::Outcome;

const std::string kDigest(64, 'a');
const std::string kDigestB(64, 'b');

OriginalAppDelivery Delivery() {
  OriginalAppDelivery d;
  d.ResultID = "result-1";
  d.Title = "Forecast";
  d.AppID = "app-1";
  d.AppRevisionID = kDigest;
  d.RunID = "run-1";
  d.AppName = "Forecaster";
  d.ActorID = "user-1";
  d.ProducedAt = "2024-01-02T03:04:05Z";
  d.Attachments = {{"out/forecast.csv", kDigest}};
  return d;
}

ItemContent Item() {
  ItemContent item;
  item.Origin.Kind = "app";
  item.Origin.AppID = "app-1";
  item.Origin.AppRevisionID = kDigest;
  item.Origin.RunID = "run-1";
  item.Original = ItemOriginalOutput{"result-1", kDigestB, {"out/forecast.csv", kDigest}};
  return item;
}

TEST(OriginalAppDeliveryTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(OriginalAppDelivery&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"bad instance", [](auto& d) { d.AppInstance = ItemAppInstance{"i", 0, 0}; }, "invalid producing App instance"},
      {"blank app name", [](auto& d) { d.AppName = " "; }, "invalid original App delivery"},
      {"upper-case revision", [](auto& d) { d.AppRevisionID = std::string(64, 'A'); }, "invalid original App delivery"},
      {"no time", [](auto& d) { d.ProducedAt.clear(); }, "invalid original App delivery time"},
      {"17 parameters", [](auto& d) { d.Parameters.resize(17, {"l", "v"}); }, "invalid original App delivery Action"},
      {"16 parameters", [](auto& d) { d.Parameters.resize(16, {"l", "v"}); }, "ok"},
      {"blank parameter value", [](auto& d) { d.Parameters = {{"l", ""}}; }, "invalid original App delivery parameter"},
      {"no attachments", [](auto& d) { d.Attachments.clear(); }, "invalid original attachment count"},
      {"500 attachments",
       [](auto& d) {
         d.Attachments.clear();
         for (int i = 0; i < 500; ++i) d.Attachments.push_back({"f" + std::to_string(i), kDigest});
       },
       "ok"},
      {"501 attachments",
       [](auto& d) {
         d.Attachments.clear();
         for (int i = 0; i < 501; ++i) d.Attachments.push_back({"f" + std::to_string(i), kDigest});
       },
       "invalid original attachment count"},
      {"repeated attachment", [](auto& d) { d.Attachments.push_back(d.Attachments[0]); },
       "invalid original attachment list"},
      {"attachment under .quillomar", [](auto& d) { d.Attachments[0].Path = ".quillomar/x"; },
       "invalid original attachment list"},
      {"negative omitted sources", [](auto& d) { d.OmittedSources = -1; }, "invalid original App delivery source count"},
      {"bad source", [](auto& d) { d.Sources.resize(1); }, "invalid original App delivery source"},
      {"bad capture", [](auto& d) { d.Captures.resize(1); }, "invalid original delivery captures"},
      {"bad queries", [](auto& d) { d.OmittedQueries = -1; }, "query summaries exceed limit"},
      {"deep data",
       [](auto& d) {
         json::Value v = json::Value::Int(1);
         for (int i = 0; i < 70; ++i) v = json::Value::Array({v});
         d.Data["deep"] = v;
       },
       "JSON nesting exceeds portable limit"},
  };
  for (const Case& c : cases) {
    OriginalAppDelivery d = Delivery();
    c.edit(d);
    EXPECT_EQ(Outcome(ValidateOriginalAppDelivery(d)), c.want) << c.name;
  }
}

TEST(OriginalAppDeliveryTest, ItemFile) {
  EXPECT_EQ(Outcome(ValidateOriginalDeliveryFile(Delivery(), Item())), "ok");
  ItemContent other = Item();
  other.Origin.RunID = "run-2";
  EXPECT_EQ(Outcome(ValidateOriginalDeliveryFile(Delivery(), other)), "original delivery differs from file source");
  other = Item();
  other.Origin.AppInstance = ItemAppInstance{"i", 1, 1};
  EXPECT_EQ(Outcome(ValidateOriginalDeliveryFile(Delivery(), other)), "original delivery differs from file source");
  other = Item();
  other.Original.reset();
  EXPECT_EQ(Outcome(ValidateOriginalDeliveryFile(Delivery(), other)), "original delivery differs from file source");
  other = Item();
  other.Original->File.ContentHash = kDigestB;
  EXPECT_EQ(Outcome(ValidateOriginalDeliveryFile(Delivery(), other)),
            "original file is not in the delivery attachment list");
  OriginalAppDelivery bad = Delivery();
  bad.Title.clear();
  EXPECT_EQ(Outcome(ValidateOriginalDeliveryFile(bad, Item())), "invalid original App delivery");
}

}  // namespace originaldeliveries_test
}  // namespace quillomar::portable
