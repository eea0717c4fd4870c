#include "core/PortableContractLib/model/foldersettings.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/model/systempackage.h"

namespace quillomar::portable {
namespace foldersettings_test {

using testing::Outcome;

std::string Settings(std::vector<std::string> exclusions, std::string adding = "", std::string id = "settings") {
  FolderSettingsDefinition s;
  s.FormatVersion = 1;
  s.ID = std::move(id);
  s.SandboxExclusions = std::move(exclusions);
  s.SkillOrMCPAdding = std::move(adding);
  return Outcome(validateFolderSettings(*EncodeCanonical(s), "settings"));
}

TEST(FolderSettings, Rules) {
  const std::string invalid = "portable Doveza sandbox exclusion is invalid";
  const struct {
    std::vector<std::string> exclusions;
    std::string adding;
    std::string want;
  } cases[] = {
      {{}, "", "ok"},
      {{"/build/", "logs", "logs/", "a//b"}, "trusted", "ok"},
      {{}, "everywhere", "portable Doveza Skill and MCP adding setting is invalid"},
      {{"build/../x"}, "", "portable Doveza sandbox exclusion escapes the Doveza"},
      {{"./x"}, "", "portable Doveza sandbox exclusion escapes the Doveza"},
      {{"C:/x"}, "", invalid},
      {{"a\\b"}, "", invalid},
      {{"!keep"}, "", invalid},
      {{" x"}, "", invalid},
      {{""}, "", invalid},
      {{std::string(4097, 'x')}, "", invalid},
      {{"logs", "logs"}, "", "portable Doveza sandbox exclusion is duplicated"},
      {std::vector<std::string>(1001, "x"), "", "portable Doveza settings contract is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Settings(c.exclusions, c.adding), c.want) << c.adding;
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("x" + std::to_string(i));
  EXPECT_EQ(Settings(thousand), "ok");
  EXPECT_EQ(Settings({}, "", "other"), "portable identity does not match ref settings");
  EXPECT_TRUE(Outcome(validateFolderSettings(R"({"formatVersion":1,"id":"settings","x":1})", "settings"))
                  .starts_with("decode portable payload: "));
}

TEST(FolderSettings, SummaryAndEffectiveAdding) {
  auto summary = validateFolderSettings(R"({"formatVersion":1,"id":"settings","sandboxExclusions":null})", "settings");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(*EncodeCanonical(*summary), R"({"domain":"folder-settings","identity":"settings","kind":"definition"})");
  FolderSettingsDefinition s;
  EXPECT_EQ(s.EffectiveSkillOrMCPAdding(), "internet");
  s.SkillOrMCPAdding = "off";
  EXPECT_EQ(s.EffectiveSkillOrMCPAdding(), "off");
}

SystemPackage Package() {
  SystemPackage p;
  p.Name = "libfoo1";
  p.Version = "1.2-3";
  p.Architecture = "amd64";
  p.URI = "https://deb.debian.org/debian/pool/main/f/foo/libfoo1_1.2-3_amd64.deb";
  p.SHA256 = std::string(64, 'a');
  p.DownloadBytes = 1000;
  p.InstalledBytes = 4000;
  return p;
}

TEST(SystemPackage, Validate) {
  const struct {
    std::string name;
    std::function<void(SystemPackage&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](SystemPackage&) {}, "ok"},
      {"all", [](SystemPackage& p) { p.Architecture = "all"; }, "ok"},
      {"other architecture", [](SystemPackage& p) { p.Architecture = "arm64"; }, "invalid system package metadata"},
      {"too large", [](SystemPackage& p) { p.DownloadBytes = kMaxSystemPackageDownloadBytes + 1; },
       "invalid system package metadata"},
      {"base with size", [](SystemPackage& p) {
         p.ProvidedByBase = true;
         p.URI.clear();
         p.SHA256.clear();
       }, "base-provided system package has downloadable metadata"},
      {"base", [](SystemPackage& p) {
         p.ProvidedByBase = true;
         p.URI.clear();
         p.SHA256.clear();
         p.DownloadBytes = 0;
       }, "ok"},
      {"no size", [](SystemPackage& p) { p.DownloadBytes = 0; }, "incomplete system package download metadata"},
      {"upper-case digest", [](SystemPackage& p) { p.SHA256 = std::string(64, 'A'); }, "ok"},
      {"digest with g", [](SystemPackage& p) { p.SHA256 = std::string(63, 'a') + "g"; }, "invalid system package digest"},
      {"other host", [](SystemPackage& p) { p.URI = "https://mirror.example/debian/pool/x.deb"; },
       "system package has a non-Debian URI"},
      {"unparsable", [](SystemPackage& p) { p.URI = "not a url"; }, "system package has a non-Debian URI"},
  };
  for (const auto& c : cases) {
    SystemPackage p = Package();
    c.change(p);
    EXPECT_EQ(Outcome(p.Validate("amd64")), c.want) << c.name;
  }
}

TEST(SystemPackage, OfficialLocations) {
  const std::string pool = "/archive/debian/20240102T030405Z/pool/main/f/foo/foo.deb";
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {"https://snapshot.debian.org" + pool, true},
      {"https://Snapshot.Debian.org.:443/archive/debian-security/20240102T030405Z/pool/x.deb", true},
      {"http://snapshot.debian.org" + pool, false},
      {"https://snapshot.debian.org:8443" + pool, false},
      {"https://snapshot.debian.org/archive/debian/pool/main/x.deb", false},
      {"http://deb.debian.org/debian/x.deb", true},
      {"http://deb.debian.org:80/x", true},
      {"https://security.debian.org/x", true},
      {"http://deb.debian.org:443/x", false},
      {"ftp://deb.debian.org/x", false},
      {"https://user@deb.debian.org/x", false},
      {"https://deb.debian.org.evil.example/x", false},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(OfficialDebianPackageURL(&*url), c.want) << c.url;
  }
  EXPECT_FALSE(OfficialDebianPackageURL(nullptr));
}

}  // namespace foldersettings_test
}  // namespace quillomar::portable
