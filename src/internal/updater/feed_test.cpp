#include "internal/updater/feed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "core/base/base64.h"
#include "internal/updater/updater_testing.h"
#include "testing/tempdir.h"

namespace quillomar::updater {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    if (value) setenv("QUILLOMAR_UPDATE_FEED_URL", value, 1);
    else unsetenv("QUILLOMAR_UPDATE_FEED_URL");
  }
  ~EnvGuard() { unsetenv("QUILLOMAR_UPDATE_FEED_URL"); }
};

TEST(FeedURL, BaseVersionAndOverride) {
  struct Case {
    const char* env;
    const char* base;
    const char* version;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, " https://u.example/app// ", "1.4.0-rc.2", "https://u.example/app/linux-x64/beta.xml"},
      {nullptr, "https://u.example/app", "1.2.3", "https://u.example/app/linux-x64/stable.xml"},
      {nullptr, "", "1.2.3", ""},
      {nullptr, "  / ", "1.2.3", ""},
      {"http://127.0.0.1:8123/feed.xml", "https://u.example", "1.2.3", "http://127.0.0.1:8123/feed.xml"},
      {"http://127.9.9.9/f.xml", "", "1.2.3", "http://127.9.9.9/f.xml"},
      {" http://localhost/f.xml ", "", "1.2.3", "http://localhost/f.xml"},
      {"http://[::1]:9/f.xml", "", "1.2.3", "http://[::1]:9/f.xml"},
      {"https://other.example/f.xml", "https://u.example", "1.2.3", "https://other.example/f.xml"},
      {"http://u.example/f.xml", "https://u.example", "1.2.3", "https://u.example/linux-x64/stable.xml"},
      {"http://LOCALHOST/f.xml", "", "1.2.3", ""},
      {"ftp://127.0.0.1/f.xml", "", "1.2.3", ""},
      {"https:///f.xml", "", "1.2.3", ""},
      {"not an address", "", "1.2.3", ""},
  };
  for (const Case& c : cases) {
    EnvGuard env(c.env);
    EXPECT_EQ(FeedURL(c.base, c.version), c.want) << (c.env ? c.env : "-") << " " << c.base;
  }
}

TEST(Channel, Versions) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3-", "beta"},       {"1.4.0-rc.2", "beta"},   {" 2.0.0-beta.1 ", "beta"}, {"1.2.3", "stable"},
      {"v1.2.3-rc1", "stable"}, {"dev", "stable"},        {"2.0", "stable"},          {"0.1.11+3e76f5783", "stable"},
      {"1.2-3", "stable"},      {"1..3-", "stable"},
  };
  for (const auto& c : cases) EXPECT_EQ(Channel(c.first), c.second) << c.first;
}

TEST(LoopbackFeed, Hosts) {
  EXPECT_TRUE(loopbackFeed("http://127.0.0.1:5/x"));
  EXPECT_TRUE(loopbackFeed("http://localhost/x"));
  EXPECT_TRUE(loopbackFeed("http://[::1]/x"));
  EXPECT_FALSE(loopbackFeed(""));
  EXPECT_FALSE(loopbackFeed("http://128.0.0.1/x"));
  EXPECT_FALSE(loopbackFeed("http://localhost.example/x"));
  EXPECT_FALSE(loopbackFeed("http://127.0.0.1.example/x"));
}

constexpr const char* kFeed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sp="http://www.andymatuschak.org/xml-namespaces/sparkle" xmlns:o="urn:other">
 <channel>
  <title>Releases</title>
  <item>
   <title>One</title><pubDate>Mon</pubDate>
   <sp:version>201</sp:version><sp:shortVersionString>1.4.0</sp:shortVersionString>
   <sp:minimumSystemVersion>10.0</sp:minimumSystemVersion>
   <sp:releaseNotesLink sp:edSignature="N" sp:length=" 12 ">https://u.example/notes</sp:releaseNotesLink>
   <enclosure url="q-1.4.0.run" length="3000" type="application/x" sp:edSignature="SIG" sp:os="linux-x64"
              sp:installerArguments="/x"/>
  </item>
  <item><o:version>999</o:version><sp:version>7</sp:version><enclosure url="a" length=""/></item>
 </channel>
</rss>)";

TEST(ParseFeed, ReadsItemsUnderAnyPrefix) {
  auto items = ParseFeed(kFeed);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  const AppcastItem& a = (*items)[0];
  EXPECT_EQ(a.Title, "One");
  EXPECT_EQ(a.PubDate, "Mon");
  EXPECT_EQ(a.Build, "201");
  EXPECT_EQ(a.Version, "1.4.0");
  EXPECT_EQ(a.MinimumSystem, "10.0");
  EXPECT_EQ(a.Notes.URL, "https://u.example/notes");
  EXPECT_EQ(a.Notes.Signature, "N");
  EXPECT_EQ(a.Notes.Length, 12);
  EXPECT_EQ(a.Enclosure.URL, "q-1.4.0.run");
  EXPECT_EQ(a.Enclosure.Length, 3000);
  EXPECT_EQ(a.Enclosure.Type, "application/x");
  EXPECT_EQ(a.Enclosure.Signature, "SIG");
  EXPECT_EQ(a.Enclosure.OS, "linux-x64");
  EXPECT_EQ(a.Enclosure.InstallerArguments, "/x");
  // The element of another namespace with the same local name is not read.
  EXPECT_EQ((*items)[1].Build, "7");
  EXPECT_EQ((*items)[1].Enclosure.Length, 0);
}

TEST(ParseFeed, EmptyAndBadDocuments) {
  for (const char* doc : {"", "  \n\t", "<rss/>", "<rss><channel><title>x</title></channel></rss>"}) {
    auto items = ParseFeed(doc);
    ASSERT_TRUE(items) << doc;
    EXPECT_TRUE(items->empty()) << doc;
  }
  const char* badNotes =
      "<rss xmlns:s=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
      "<s:releaseNotesLink s:length=\"1 2\"/></item></channel></rss>";
  const char* bad[] = {
      "<rss><channel><item><enclosure length=\"12a\"/></item></channel></rss>",
      badNotes,
      "<rss><channel><item>",
      "not xml",
  };
  for (const char* doc : bad) {
    auto items = ParseFeed(doc);
    ASSERT_FALSE(items) << doc;
    EXPECT_TRUE(items.error().Message().starts_with("feed is not an appcast: ")) << items.error().Message();
  }
  // An item's enclosure length outside of the channel's items is not a rule: a wrong-namespace attribute is ignored.
  auto other = ParseFeed("<rss xmlns:o=\"urn:o\"><channel><item><enclosure o:length=\"x\"/></item></channel></rss>");
  ASSERT_TRUE(other);
}

TEST(CompareDotted, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {{"10.0", "10.0.0", 0},          {"10.0.19045", "10.0.22000", -1}, {"10.1", "10.0.99999", 1},
                        {"10.0.22631", "10.0.99999", -1}, {"10.x", "11", 0},             {"", "1", 0}};
  for (const Case& c : cases) EXPECT_EQ(compareDotted(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

AppcastItem Item(const char* build, const char* url, const char* os = "", const char* minimum = "") {
  AppcastItem it;
  it.Build = build;
  it.Enclosure.URL = url;
  it.Enclosure.OS = os;
  it.MinimumSystem = minimum;
  it.Title = std::string(build) + url;
  return it;
}

TEST(Pick, ChoosesFirstOfGreatestSuitableBuild) {
  struct Case {
    std::string name;
    std::vector<AppcastItem> items;
    const char* platform;
    const char* system;
    bool chosen;
    int64_t build;
    std::string title;
  };
  const Case cases[] = {
      {"equal greatest builds pick the first", {Item("201", "a"), Item("201", "b"), Item("150", "c")}, "linux-x64", "",
       true, 201, "201a"},
      {"nothing above the running build", {Item("100", "a"), Item("99", "b")}, "linux-x64", "", false, 100, ""},
      {"non-decimal build passed over", {Item("abc", "a"), Item(" 120 ", "b")}, "linux-x64", "", true, 120, " 120 b"},
      {"empty URL passed over", {Item("150", "  "), Item("120", "b")}, "linux-x64", "", true, 120, "120b"},
      {"other platform passed over", {Item("150", "a", "linux-arm64"), Item("120", "b", "linux")}, "linux-x64", "",
       true, 120, "120b"},
      {"windows row", {Item("150", "a", "windows-arm64"), Item("130", "b", "windows-x64"), Item("140", "c", "windows")},
       "windows-x64", "", true, 140, "140c"},
      {"minimum system above this one", {Item("150", "a", "", "10.0.99999"), Item("120", "b", "", "10.0")},
       "windows-x64", "10.0.22631", true, 120, "120b"},
      {"unknown system version never passes over", {Item("150", "a", "", "10.0.99999")}, "linux-x64", "", true, 150,
       "150a"},
  };
  for (const Case& c : cases) {
    const PickResult r = pickRelease(c.items, 100, c.platform, c.system);
    EXPECT_EQ(r.chosen, c.chosen) << c.name;
    EXPECT_EQ(r.build, c.build) << c.name;
    if (c.chosen) {
      EXPECT_EQ(r.item.Title, c.title) << c.name;
    }
  }
}

TEST(EnclosureURL, ResolvesAndRefuses) {
  struct Case {
    const char* feed;
    const char* url;
    std::string want;  // address, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"https://u.example/app/linux-x64/stable.xml", " q.run ", "https://u.example/app/linux-x64/q.run", true},
      {"https://u.example/app/linux-x64/stable.xml", "/dl/q.run", "https://u.example/dl/q.run", true},
      {"https://u.example/app/linux-x64/stable.xml", "../q.run", "https://u.example/app/q.run", true},
      {"https://u.example/app/x.xml", "//cdn.example/q.run", "https://cdn.example/q.run", true},
      {"https://u.example/app/x.xml", "https://cdn.example/q.run?a=1", "https://cdn.example/q.run?a=1", true},
      {"http://127.0.0.1:9/f.xml", "q.run", "http://127.0.0.1:9/q.run", true},
      {"https://u.example/f.xml", "http://user:secret@h/x", "installer URL \"http://user:xxxxx@h/x\" is not https",
       false},
      {"https://u.example/f.xml", "ftp://h/x", "installer URL \"ftp://h/x\" is not https", false},
  };
  for (const Case& c : cases) {
    AppcastItem it;
    it.Enclosure.URL = c.url;
    auto r = enclosureURL(c.feed, it);
    if (c.ok) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  AppcastItem bad;
  bad.Enclosure.URL = "https://h/a b";
  auto r = enclosureURL("https://u.example/f.xml", bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("installer URL: ")) << r.error().Message();
}

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Vector {
  const char* key;
  const char* msg;
  const char* sig;
};
// RFC 8032 section 7.1, TESTs 1 to 3.
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(PublicKey, TextForms) {
  auto k = publicKey(" 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, Hex(kVectors[0].key));
  for (const char* bad : {"", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==", "not base64!", "AAAA"}) {
    auto r = publicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "updates.publicEdKey is not a base64 ed25519 public key");
  }
}

TEST(VerifyReader, RFCVectorsAndMalleability) {
  for (const Vector& v : kVectors) {
    const std::string key = Hex(v.key), msg = Hex(v.msg), sig = Hex(v.sig);
    EXPECT_TRUE(verifyReader(Bytes(key), Bytes(msg), Bytes(sig))) << v.key;
    for (size_t bit : {size_t(0), size_t(300), size_t(511)}) {
      std::string flipped = sig;
      flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(verifyReader(Bytes(key), Bytes(msg), Bytes(flipped))) << bit;
    }
    std::string longer = msg + "x";
    EXPECT_FALSE(verifyReader(Bytes(key), Bytes(longer), Bytes(sig)));
    // S + L: the same point, a scalar that is not canonical.
    std::string s = sig.substr(32);
    const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      const unsigned sum = uint8_t(s[i]) + order[i] + carry;
      s[i] = char(sum & 0xff);
      carry = sum >> 8;
    }
    const std::string plusOrder = sig.substr(0, 32) + s;
    EXPECT_FALSE(verifyReader(Bytes(key), Bytes(msg), Bytes(plusOrder)));
    std::string high = sig;
    high[63] = char(uint8_t(high[63]) | 32);
    EXPECT_FALSE(verifyReader(Bytes(key), Bytes(msg), Bytes(high)));
    EXPECT_FALSE(verifyReader(Bytes(key.substr(1)), Bytes(msg), Bytes(sig)));
    EXPECT_FALSE(verifyReader(Bytes(key), Bytes(msg), Bytes(sig.substr(1))));
  }
}

using testing::Signer;

TEST(VerifyFile, LengthBeforeHashingAndSignature) {
  quillomar::testing::TempDir dir;
  Signer signer;
  std::string content(3000, '\0');
  std::mt19937 rng(7);
  for (char& c : content) c = char(rng());
  dir.WriteText("i.run", content);
  const std::string sig = signer.Sign(content);
  const std::string key = signer.Public();
  EXPECT_TRUE(verifyFile(dir.Path("i.run"), 3000, sig, key));

  dir.WriteText("long.run", content + "x");
  auto r = verifyFile(dir.Path("long.run"), 3000, sig, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the update is 3001 bytes, the feed says 3000");

  std::string flipped = content;
  flipped[1500] = char(flipped[1500] ^ 1);
  dir.WriteText("flip.run", flipped);
  r = verifyFile(dir.Path("flip.run"), 3000, sig, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the update's EdDSA signature does not match the release key");

  for (const char* bad : {"", "AAAA", "%%%"}) {
    r = verifyFile(dir.Path("i.run"), 3000, bad, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the update has no valid EdDSA signature");
  }
  r = verifyFile(dir.Path("missing.run"), 3000, sig, key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Message();

  dir.WriteText("empty.run", "");
  EXPECT_TRUE(verifyFile(dir.Path("empty.run"), 0, signer.Sign(""), key));
}

// Random files: our answer agrees with the openssl command on the same key, file and signature.
TEST(VerifyFile, AgreesWithOpenSSLCommand) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  quillomar::testing::TempDir dir;
  Signer signer;
  FILE* pem = std::fopen(dir.Path("pub.pem").c_str(), "w");
  ASSERT_NE(pem, nullptr);
  std::fclose(pem);
  {
    // The public key as a PEM file for the command.
    BIO* bio = BIO_new_file(dir.Path("pub.pem").c_str(), "w");
    PEM_write_bio_PUBKEY(bio, signer.pkey);
    BIO_free(bio);
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    std::string content(size_t(rng() % 5000 + 1), '\0');
    for (char& c : content) c = char(rng());
    std::string sigText = signer.Sign(content);
    if (round % 2 == 1) content[rng() % content.size()] ^= 0x40;
    dir.WriteText("f", content);
    auto sig = Base64Decode(sigText);
    ASSERT_TRUE(sig);
    dir.WriteText("f.sig", *sig);
    const bool ours = bool(verifyFile(dir.Path("f"), int64_t(content.size()), sigText, signer.Public()));
    const std::string cmd = "openssl pkeyutl -verify -rawin -pubin -inkey " + dir.Path("pub.pem") + " -in " +
                            dir.Path("f") + " -sigfile " + dir.Path("f.sig") + " >/dev/null 2>&1";
    const bool theirs = std::system(cmd.c_str()) == 0;
    EXPECT_EQ(ours, theirs) << round;
    EXPECT_EQ(ours, round % 2 == 0) << round;
  }
}

}  // namespace
}  // namespace quillomar::updater
