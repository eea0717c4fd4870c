#include "core/PortableContractLib/model/deliveryevents.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace deliveryevents_test {

using testing::Outcome;

DeliveryEvent FileAdded() {
  DeliveryEvent e;
  e.At = "2024-05-06T07:08:09.123Z";
  e.ActorID = "user-1";
  e.ActorName = "Ann";
  e.Action = "file_added";
  e.Means.Kind = "manual";
  e.ItemID = "item-1";
  e.Path = "reports/q1.xlsx";
  e.ContentHash = std::string(64, 'a');
  return e;
}

DeliveryEvent ChatStarted() {
  DeliveryEvent e = FileAdded();
  e.Action = "chat_started";
  e.Means = {"chat", "", "chat-1", "", "", "", ""};
  e.ItemID.clear();
  e.Path.clear();
  e.ContentHash.clear();
  return e;
}

}  // namespace deliveryevents_test

using namespace deliveryevents_test;

TEST(DeliveryEvents, Validation) {
  const struct {
    std::string name;
    std::function<DeliveryEvent()> base;
    std::function<void(DeliveryEvent&)> change;
    std::string want;
  } cases[] = {
      {"file added", FileAdded, [](auto&) {}, "ok"},
      {"chat started", ChatStarted, [](auto&) {}, "ok"},
      {"time", FileAdded, [](auto& e) { e.At = "2024-05-06"; }, "invalid Delivery event time"},
      {"actor", FileAdded, [](auto& e) { e.ActorID = " user"; }, "invalid Delivery event actor"},
      {"actor name", FileAdded, [](auto& e) { e.ActorName = "a\rb"; }, "invalid Delivery event actor"},
      {"action with capital", FileAdded, [](auto& e) { e.Action = "File_added"; }, "invalid Delivery event action"},
      {"action with hyphen", FileAdded, [](auto& e) { e.Action = "file-added"; }, "invalid Delivery event action"},
      {"action of 65", FileAdded, [](auto& e) { e.Action = std::string(65, 'a'); }, "invalid Delivery event action"},
      {"manual with run", FileAdded, [](auto& e) { e.Means.RunID = "r"; }, "invalid Delivery event means"},
      {"external with run", FileAdded, [](auto& e) { e.Means = {"external", "", "", "", "r", "", "Codex"}; }, "ok"},
      {"external without name", FileAdded, [](auto& e) { e.Means = {"external", "", "", "", "", "", ""}; },
       "invalid Delivery event means"},
      {"app without app", FileAdded, [](auto& e) { e.Means = {"app", "", "", "", "", "", ""}; },
       "invalid Delivery event means"},
      {"app", FileAdded, [](auto& e) { e.Means = {"app", "Expenses", "", "app-1", "run-1", "import", ""}; }, "ok"},
      {"note", FileAdded, [](auto& e) { e.Note = std::string(513, 'n'); }, "invalid Delivery event note"},
      {"upper-case hash", FileAdded, [](auto& e) { e.ContentHash = std::string(64, 'A'); },
       "invalid Delivery event content hash"},
      {"file without path", FileAdded, [](auto& e) { e.Path.clear(); }, "a Delivery file event names its file"},
      {"file below .quillomar", FileAdded, [](auto& e) { e.Path = ".quillomar/x"; },
       "a Delivery file event names its file"},
      {"added with old path", FileAdded, [](auto& e) { e.OldPath = "old.xlsx"; },
       "a Delivery rename names its old and new path"},
      {"rename", FileAdded,
       [](auto& e) {
         e.Action = "file_renamed";
         e.OldPath = "old.xlsx";
       },
       "ok"},
      {"rename to itself", FileAdded,
       [](auto& e) {
         e.Action = "file_renamed";
         e.OldPath = e.Path;
       },
       "a Delivery rename names its old and new path"},
      {"rename without old path", FileAdded, [](auto& e) { e.Action = "file_renamed"; },
       "a Delivery rename names its old and new path"},
      {"chat started manually", ChatStarted, [](auto& e) { e.Means = {"manual", "", "", "", "", "", ""}; },
       "a started Chat names its Chat"},
      {"chat started with path", ChatStarted, [](auto& e) { e.Path = "a.md"; },
       "Delivery event \"chat_started\" names no file"},
      {"unknown action with valid file", FileAdded, [](auto& e) { e.Action = "file_tagged"; }, "ok"},
      {"unknown action with bad file", FileAdded,
       [](auto& e) {
         e.Action = "file_tagged";
         e.OldPath = "../x";
       },
       "invalid Delivery event file"},
      {"unknown means", FileAdded, [](auto& e) { e.Means = {"script", "", "", "", "r", "", ""}; }, "ok"},
  };
  for (const auto& c : cases) {
    DeliveryEvent e = c.base();
    c.change(e);
    EXPECT_EQ(Outcome(ValidateDeliveryEvent(e)), c.want) << c.name;
  }

  DeliveryEvent unknown = FileAdded();
  unknown.Action = "file_tagged";
  EXPECT_EQ(Outcome(KnownDeliveryEvent(unknown)), "unknown Delivery event \"file_tagged\"");
  DeliveryEvent script = FileAdded();
  script.Means.Kind = "script";
  EXPECT_EQ(Outcome(KnownDeliveryEvent(script)), "unknown Delivery event means \"script\"");
  EXPECT_EQ(Outcome(KnownDeliveryEvent(FileAdded())), "ok");
  EXPECT_TRUE(FileAdded().FileEvent());
  EXPECT_FALSE(ChatStarted().FileEvent());
}

TEST(DeliveryEvents, TimelineSize) {
  const std::vector<DeliveryEvent> full(2000, FileAdded());
  EXPECT_EQ(Outcome(ValidateDeliveryEvents(full, 15)), "ok");
  EXPECT_EQ(Outcome(ValidateDeliveryEvents({}, 0)), "ok");
  EXPECT_EQ(Outcome(ValidateDeliveryEvents(std::vector<DeliveryEvent>(1999, FileAdded()), 1)),
            "invalid Delivery timeline size");
  EXPECT_EQ(Outcome(ValidateDeliveryEvents(std::vector<DeliveryEvent>(2001, FileAdded()), 0)),
            "invalid Delivery timeline size");
  EXPECT_EQ(Outcome(ValidateDeliveryEvents(full, -1)), "invalid Delivery timeline size");
  std::vector<DeliveryEvent> broken(3, FileAdded());
  broken[1].At = "yesterday";
  broken[2].Action = "X";
  EXPECT_EQ(Outcome(ValidateDeliveryEvents(broken, 0)), "invalid Delivery event time");
}

TEST(DeliveryEvents, StrictRoundTrip) {
  const std::string text = *EncodeCanonical(FileAdded());
  EXPECT_EQ(text,
            R"({"at":"2024-05-06T07:08:09.123Z","actorId":"user-1","actorName":"Ann","action":"file_added",)"
            R"("means":{"kind":"manual"},"itemId":"item-1","path":"reports/q1.xlsx","contentHash":")" +
                std::string(64, 'a') + R"("})");
  DeliveryEvent back;
  ASSERT_TRUE(DecodeStrict(text, back));
  EXPECT_TRUE(back == FileAdded());
  EXPECT_FALSE(DecodeStrict(R"({"at":"x","means":{"kind":"chat","sessionId":"s"}})", back));
}

}  // namespace quillomar::portable
