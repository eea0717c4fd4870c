#include "core/PortableContractLib/store/deliveries.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/store/fileobjects_testing.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/base/sha256.h"

namespace quillomar::store {
namespace deliveries_test {

using testing::PutFileObject;
using testing::StateFixture;

const std::string kRevision(64, 'a');
const std::string kFileHash(64, 'c');

portable::OriginalAppDelivery Delivery(std::string run = "run-1") {
  portable::OriginalAppDelivery d;
  d.ResultID = "result-1";
  d.Title = "Forecast";
  d.AppID = "app-1";
  d.AppRevisionID = kRevision;
  d.RunID = std::move(run);
  d.AppName = "Forecaster";
  d.ActorID = "user-1";
  d.ProducedAt = "2024-01-02T03:04:05Z";
  d.Attachments = {{"out/forecast.csv", kFileHash}, {"out/summary.md", kFileHash}};
  return d;
}

std::string PutDelivery(StateFixture& f, const portable::OriginalAppDelivery& d) {
  return f.PutObject(objects::ObjectTypeBlob, *portable::EncodeCanonical(d));
}

portable::ItemContent Item(std::string id, std::string deliveryRef, std::string path = "out/forecast.csv") {
  portable::ItemContent item;
  item.ID = std::move(id);
  item.Origin.Kind = "app";
  item.Origin.AppID = "app-1";
  item.Origin.AppRevisionID = kRevision;
  item.Origin.RunID = "run-1";
  item.Original = portable::ItemOriginalOutput{"result-1", std::move(deliveryRef), {std::move(path), kFileHash}};
  return item;
}

// Counts the reads of each identity, so that "read once" is visible.
struct CountingResolver {
  explicit CountingResolver(ObjectResolver r) : inner(std::move(r)) {}
  ObjectResolver inner;
  std::map<std::string, int> reads;
  ObjectResolver Get() {
    return [this](std::string_view id) {
      ++reads[std::string(id)];
      return inner(id);
    };
  }
};

std::string Message(const Status& st) { return st ? "ok" : st.error().Message(); }
template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

TEST(ReadOriginalAppDeliveryTest, Failures) {
  StateFixture f;
  const std::string good = PutDelivery(f, Delivery());
  const std::string notBlob = f.PutObject("commit", *portable::EncodeCanonical(Delivery()));
  const std::string extraMember = f.PutObject(objects::ObjectTypeBlob, R"({"resultId":"r","surprise":1})");
  portable::OriginalAppDelivery invalid = Delivery();
  invalid.Attachments.clear();
  const std::string invalidID = PutDelivery(f, invalid);

  struct Case {
    const char* name;
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"valid", good, "ok"},
      {"empty identity", "", "immutable object requires a resolver and identity"},
      {"upper-case identity", std::string(64, 'A'), "immutable object requires a resolver and identity"},
      {"not a blob", notBlob, "invalid original delivery object"},
      {"undeclared member", extraMember, "decode portable payload"},
      {"fails its check", invalidID, "invalid original attachment count"},
  };
  for (const Case& c : cases) {
    auto got = ReadOriginalAppDelivery(f.Resolver(), c.id);
    EXPECT_NE(Message(got).find(c.want), std::string::npos) << c.name << ": " << Message(got);
  }

  // A record that fails its check is still handed back, so the caller can name it.
  portable::OriginalAppDelivery decoded;
  ASSERT_FALSE(ReadOriginalAppDelivery(f.Resolver(), invalidID, &decoded));
  EXPECT_EQ(decoded.Title, "Forecast");

  // A resolver that hands out other content for the identity is caught.
  ObjectResolver lying = [&](std::string_view) -> Result<ResolvedObject> {
    return ResolvedObject{"blob", "{}", false};
  };
  EXPECT_EQ(Message(ReadOriginalAppDelivery(lying, good)), "immutable object identity differs");
}

TEST(OriginalDeliverySourcesTest, ReadsEachDeliveryOnceAndChecksEveryItem) {
  StateFixture f;
  const std::string ref = PutDelivery(f, Delivery());
  CountingResolver counting(f.Resolver());

  portable::OutcomeGroupDefinition group;
  group.Items = {Item("item-1", ref), Item("item-2", ref, "out/summary.md")};
  portable::ItemContent plain;
  plain.ID = "item-3";
  group.Items.push_back(plain);
  auto got = OriginalDeliverySources(counting.Get(), group);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(ref).Title, "Forecast");
  EXPECT_EQ(counting.reads[ref], 1);

  // The second Item names a file the delivery never attached: the shared delivery is still checked against it.
  group.Items[1] = Item("item-2", ref, "out/other.md");
  EXPECT_EQ(Message(OriginalDeliverySources(f.Resolver(), group)),
            "original file is not in the delivery attachment list");

  // An Item of another run.
  group.Items[1] = Item("item-2", ref);
  group.Items[1].Origin.RunID = "run-2";
  EXPECT_EQ(Message(OriginalDeliverySources(f.Resolver(), group)), "original delivery differs from file source");

  // A delivery that cannot be read ends the call.
  group.Items[1] = Item("item-2", std::string(64, 'e'));
  EXPECT_FALSE(OriginalDeliverySources(f.Resolver(), group));
}

TEST(OriginalDeliverySourcesTest, GroupWithoutOriginalsReadsNothing) {
  StateFixture f;
  CountingResolver counting(f.Resolver());
  portable::OutcomeGroupDefinition group;
  group.Items.resize(2);
  auto got = OriginalDeliverySources(counting.Get(), group);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(counting.reads.empty());
}

TEST(ValidateInputFileObjectTest, ContentAndSize) {
  StateFixture f;
  const std::string content = "line one\nline two\nline three\n";
  const std::string object = PutFileObject(f, content, 7);
  const std::string hash = Sha256Hex(content);
  const std::string blob = f.PutObject(objects::ObjectTypeBlob, content);
  const int64_t size = static_cast<int64_t>(content.size());

  struct Case {
    const char* name;
    std::string hash;
    int64_t size;
    std::string object;
    std::string want;
  };
  const Case cases[] = {
      {"matches", hash, size, object, "ok"},
      {"other content", std::string(64, '0'), size, object, "Outcome source content differs: notes.txt"},
      {"other size", hash, size + 1, object, "Outcome source size differs: notes.txt"},
      {"empty identity", hash, size, "", "file object resolver and identity are required"},
      {"a blob, not a manifest", hash, size, blob, "file object identity or type differs: " + blob},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(ValidateInputFileObject("notes.txt", c.hash, c.size, "object", c.object, f.Resolver())), c.want)
        << c.name;
  }
  // The storage kind is not examined.
  EXPECT_TRUE(ValidateInputFileObject("notes.txt", hash, size, "deferred", object, f.Resolver()));
  EXPECT_EQ(Message(ValidateInputFileObject("notes.txt", hash, size, "object", object, nullptr)),
            "file object resolver and identity are required");
}

}  // namespace deliveries_test
}  // namespace quillomar::store
