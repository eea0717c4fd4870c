#include "core/VersionControlLib/checkout/journal.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/checkout_testing.h"
#include "platform/fs.h"

namespace quillomar::checkout {
namespace {

using checkout_testing::dirV;
using checkout_testing::fileV;
using checkout_testing::setOf;

TEST(CheckoutDelta, ComparesPathBytesKindAndContentOnly) {
  auto sameAgain = fileV("same.txt", "x");
  sameAgain.SizeBytes = 99;  // other fields never count
  sameAgain.ModifiedAt = "later";
  const VersionSet left = setOf({fileV("Case.txt", "x"), fileV("same.txt", "x"), fileV("gone.txt", "x"),
                                 dirV("d"), fileV("kind", "x"), fileV("edit.txt", "old")});
  const VersionSet right = setOf({fileV("case.txt", "x"), sameAgain, dirV("d"), dirV("kind"),
                                  fileV("edit.txt", "new"), fileV("new.txt", "n")});
  const VersionDelta d = checkoutDelta(left, right);
  std::vector<std::string> l, r;
  for (const auto& [k, v] : d.left) l.push_back(k + "=" + v.Path);
  for (const auto& [k, v] : d.right) r.push_back(k + "=" + v.Path);
  EXPECT_EQ(l, (std::vector<std::string>{"case.txt=Case.txt", "edit.txt=edit.txt", "gone.txt=gone.txt", "kind=kind"}));
  EXPECT_EQ(r, (std::vector<std::string>{"case.txt=case.txt", "edit.txt=edit.txt", "kind=kind", "new.txt=new.txt"}));
}

checkoutJournal sampleJournal() {
  checkoutJournal j;
  j.BeforeHead = std::string(64, 'a');
  j.Target = std::string(64, 'b');
  j.Before = setOf({fileV("b.txt", "x"), dirV("a")});
  j.Paths = {"a", "b.txt"};
  return j;
}

TEST(CheckoutJournalFormat, CompactWithSortedKeysAndFullRecords) {
  auto data = encodeCheckoutJournal(sampleJournal());
  ASSERT_TRUE(data) << data.error().Message();
  const std::string h = Sha256Hex("x");
  EXPECT_EQ(*data, "{\"version\":2,\"beforeHead\":\"" + std::string(64, 'a') + "\",\"target\":\"" +
                       std::string(64, 'b') +
                       "\",\"before\":{\"a\":{\"ID\":\"\",\"Path\":\"a\",\"NormalizedPath\":\"a\",\"FileType\":\"\","
                       "\"SizeBytes\":0,\"ModifiedAt\":\"\",\"ContentHash\":\"\",\"ManifestHash\":\"\",\"IsBinary\":"
                       "false,\"IsDirectory\":true,\"Metadata\":null},\"b.txt\":{\"ID\":\"\",\"Path\":\"b.txt\","
                       "\"NormalizedPath\":\"b.txt\",\"FileType\":\"\",\"SizeBytes\":1,\"ModifiedAt\":\"\","
                       "\"ContentHash\":\"" +
                       h +
                       "\",\"ManifestHash\":\"\",\"IsBinary\":false,\"IsDirectory\":false,\"Metadata\":null}},"
                       "\"paths\":[\"a\",\"b.txt\"]}");
  auto back = decodeCheckoutJournal(*data, std::string(64, 'b'));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Paths, sampleJournal().Paths);
  EXPECT_EQ(back->Before.at("b.txt").ContentHash, h);
}

TEST(CheckoutJournalFormat, ValidationTable) {
  const std::string t(64, 'b');
  const std::string head = "\"version\":2,\"beforeHead\":\"\",\"target\":\"" + t + "\"";
  const std::string rec = "{\"Path\":\"A.txt\",\"NormalizedPath\":\"a.txt\"}";
  struct row {
    std::string json, want;
  };
  const std::vector<row> rows = {
      {"{" + head + ",\"before\":{},\"paths\":[]}", ""},
      {"{" + head + ",\"before\":{},\"paths\":[],\"unknown\":1}", ""},
      {"{" + head + ",\"before\":{},\"paths\":null}", "invalid checkout transaction"},
      {"{" + head + ",\"paths\":[]}", "invalid checkout transaction"},
      {"{\"version\":1,\"beforeHead\":\"\",\"target\":\"" + t + "\",\"before\":{},\"paths\":[]}",
       "invalid checkout transaction"},
      {"{\"version\":2,\"beforeHead\":\"\",\"target\":\"" + std::string(64, 'c') + "\",\"before\":{},\"paths\":[]}",
       "invalid checkout transaction"},
      {"{\"version\":2,\"beforeHead\":\"abc\",\"target\":\"" + t + "\",\"before\":{},\"paths\":[]}",
       "invalid checkout transaction"},
      {"{" + head + ",\"before\":{\"a.txt\":" + rec + "},\"paths\":[]}", ""},
      {"{" + head + ",\"before\":{\"A.txt\":" + rec + "},\"paths\":[]}", "invalid checkout baseline path"},
      {"{" + head + ",\"before\":{},\"paths\":[\"b\",\"a\"]}", "invalid checkout transaction path"},
      {"{" + head + ",\"before\":{},\"paths\":[\"a\",\"a\"]}", "invalid checkout transaction path"},
      {"{" + head + ",\"before\":{},\"paths\":[\"A\"]}", "invalid checkout transaction path"},
      {"{" + head + ",\"before\":{},\"paths\":[\"../x\"]}", "invalid checkout transaction path"},
  };
  for (const auto& r : rows) {
    auto got = decodeCheckoutJournal(r.json, t);
    if (r.want.empty()) {
      EXPECT_TRUE(got) << r.json << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << r.json;
      EXPECT_EQ(got.error().Message(), r.want) << r.json;
    }
  }
}

TEST(CheckoutJournalFormat, DeltaNeedsEveryPathInTheTarget) {
  checkoutJournal j = sampleJournal();
  auto d = j.delta(setOf({dirV("a"), fileV("b.txt", "y")}));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->left.size(), 2u);
  auto missing = j.delta(setOf({dirV("a")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "invalid checkout transaction: b.txt is not in its target");
  j.Paths = {"b.txt"};
  auto unlisted = j.delta(setOf({dirV("a"), fileV("b.txt", "y")}));
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().Message(), "invalid checkout transaction: a changes without a target");
}

TEST(PendingCheckoutError, TestsAsPendingAndInUse) {
  const Error inUse = repository::NewFileInUseError("a.txt", false, ErrnoError(EBUSY));
  const Error err = newPendingCheckoutInUseError(inUse);
  EXPECT_TRUE(Is(err, errCheckoutPending()));
  EXPECT_NE(As<repository::FileInUseError>(err), nullptr);
  EXPECT_EQ(err.Message(), "Incoming changes are still waiting to be written; " + inUse.Message());
}

class CheckoutJournal : public checkout_testing::doveza {};

TEST_F(CheckoutJournal, PreparesWithoutHeadAndReusesTheSameJournal) {
  put("keep.txt", "mine");
  const std::string target = putCommit({}, {dirV("docs"), saved("docs/a.txt", "A"), saved("keep.txt", "theirs")});
  std::vector<std::map<std::string, std::string>> pre = {{{"keep.txt", Sha256Hex("mine")}, {"gone.txt", ""}}};
  ASSERT_TRUE(prepareCheckoutJournal(bg, *ws_, "", target, pre));
  auto path = checkoutJournalPath(*ws_, target);
  ASSERT_TRUE(path);
  const std::string first = readAbs(*path);
  auto j = readCheckoutJournal(*ws_, target);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->BeforeHead, "");
  EXPECT_EQ(j->Paths, (std::vector<std::string>{"docs", "docs/a.txt", "keep.txt"}));
  ASSERT_EQ(j->Before.size(), 1u);
  EXPECT_EQ(j->Before.at("keep.txt").ContentHash, Sha256Hex("mine"));
  auto info = platform::Lstat(*path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);

  ASSERT_TRUE(prepareCheckoutJournal(bg, *ws_, "", target, pre));
  EXPECT_EQ(readAbs(*path), first);
  auto other = prepareCheckoutJournal(bg, *ws_, std::string(64, 'c'), target, pre);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "checkout transaction already has another baseline");

  ASSERT_TRUE(removeCheckoutJournal(*ws_, target));
  EXPECT_TRUE(IsNotFound(readCheckoutJournal(*ws_, target).error()));
  EXPECT_TRUE(removeCheckoutJournal(*ws_, target));
}

TEST_F(CheckoutJournal, PreconditionFailures) {
  put("a.txt", "here");
  std::filesystem::create_directories(root() + "/dir");
  const std::string target = putCommit({}, {saved("a.txt", "A")});
  struct row {
    std::string baseline;
    std::vector<std::map<std::string, std::string>> pre;
    std::string want;
  };
  const std::vector<row> rows = {
      {"xyz", {}, "invalid checkout baseline"},
      {std::string(64, 'd'), {}, "checkout baseline HEAD changed"},
      {"", {{{"A.txt", ""}}, {{"a.txt", ""}}}, "duplicate checkout precondition: a.txt"},
      {"", {{{"a.txt", "zz"}}}, "invalid checkout precondition for a.txt"},
      {"", {{{"../out", ""}}}, "invalid checkout precondition for ../out"},
      {"", {{{"a.txt", ""}}}, "checkout destination changed before publication: a.txt"},
      {"", {{{"dir", ""}}}, "checkout destination changed before publication: dir"},
      {"", {{{"a.txt", Sha256Hex("other")}}}, "checkout destination changed before publication: a.txt"},
  };
  for (const auto& r : rows) {
    auto st = prepareCheckoutJournal(bg, *ws_, r.baseline, target, r.pre);
    ASSERT_FALSE(st) << r.want;
    EXPECT_EQ(st.error().Message(), r.want);
  }
  EXPECT_EQ(prepareCheckoutJournal(bg, *ws_, "", "abc", {}).error().Message(), "invalid checkout journal target");
}

TEST_F(CheckoutJournal, SixtyFourMebibytesIsTheLimitOnBothSides) {
  const std::string target(64, 'e');
  checkoutJournal j;
  j.Target = target;
  auto base = encodeCheckoutJournal(j);
  ASSERT_TRUE(base);
  // Pad one before record's free text until the encoding is exactly 64 MiB.
  auto v = fileV("pad.txt", "p");
  j.Before[v.NormalizedPath] = v;
  auto withRecord = encodeCheckoutJournal(j);
  ASSERT_TRUE(withRecord);
  j.Before[v.NormalizedPath].ModifiedAt.assign(maximumJournalBytes - withRecord->size(), 'm');
  auto exact = encodeCheckoutJournal(j);
  ASSERT_TRUE(exact) << exact.error().Message();
  ASSERT_EQ(static_cast<int64_t>(exact->size()), maximumJournalBytes);
  auto path = checkoutJournalPath(*ws_, target);
  ASSERT_TRUE(path);
  ASSERT_TRUE(storagefile::writeAtomic(*path, *exact, 0600));
  EXPECT_TRUE(readCheckoutJournal(*ws_, target));

  j.Before[v.NormalizedPath].ModifiedAt += "m";
  auto over = encodeCheckoutJournal(j);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "checkout transaction exceeds the journal size limit");
  ASSERT_TRUE(storagefile::writeAtomic(*path, *exact + " ", 0600));
  EXPECT_FALSE(readCheckoutJournal(*ws_, target));
}

TEST_F(CheckoutJournal, ScratchCleanUpKeepsBackupsOfUnknownContent) {
  const std::string target(64, 'f');
  const std::string id = checkoutScratchIdentity(target);
  put("a.txt", "new");
  put("a.txt.quillomar-backup-" + id, "old");      // the before content: a leftover of the swap
  put("b.txt.quillomar-backup-" + id, "unsaved");  // unknown content: maybe the only copy
  const std::string temp = repository::checkoutScratch{id}.tempPath(root() + "/b.txt");
  put(temp.substr(root().size() + 1), "half");
  const VersionSet after = setOf({fileV("a.txt", "new"), fileV("b.txt", "new")});
  const VersionSet before = setOf({fileV("a.txt", "old")});
  ASSERT_TRUE(removeCheckoutScratch(repo_, id, after, before, nullptr));
  EXPECT_FALSE(exists("a.txt.quillomar-backup-" + id));
  EXPECT_TRUE(exists("b.txt.quillomar-backup-" + id));
  EXPECT_FALSE(exists(temp.substr(root().size() + 1)));
}

}  // namespace
}  // namespace quillomar::checkout
