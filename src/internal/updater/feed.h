// The update feed: where it lives, which channel a build follows, what an appcast item says, which release the silent
// updater takes, and the check of a downloaded installer against the feed's length and Ed25519 signature.
//
// The appcast is an RSS 2.0 document extended with the Sparkle namespace (matched by its URI under any prefix). The
// release key and installer signatures are standard base64 of 32 and 64 raw bytes. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace quillomar::updater {

// The platform segment of the feed address and the platform an installer entry may name.
inline constexpr std::string_view kPlatform = "linux-x64";
// The short platform name an entry may give instead of the full one.
inline constexpr std::string_view kPlatformFamily = "linux";

inline constexpr std::string_view kFeedOverrideEnv = "QUILLOMAR_UPDATE_FEED_URL";

struct AppcastNotes {
  std::string URL;
  std::string Signature;
  int64_t Length = 0;
};

struct AppcastEnclosure {
  std::string URL;
  int64_t Length = 0;
  std::string Type;
  std::string Signature;
  std::string OS;
  std::string InstallerArguments;
};

struct AppcastItem {
  std::string Title;
  std::string PubDate;
  std::string Build;
  std::string Version;
  std::string MinimumSystem;
  AppcastNotes Notes;
  AppcastEnclosure Enclosure;
};

// The feed address for a base and a running version; empty when there is none.
std::string FeedURL(std::string_view base, std::string_view version);
// "beta" for versions like "1.2.3-…", else "stable".
std::string Channel(std::string_view version);
// The acceptable address in QUILLOMAR_UPDATE_FEED_URL, else empty.
std::string feedOverride();
// Whether an address names this machine ("localhost" or a loopback IP literal).
bool loopbackFeed(std::string_view address);

// The items of the document's channel in document order. Failure: "feed is not an appcast: %w".
Result<std::vector<AppcastItem>> ParseFeed(std::string_view document);

// -1, 0 or 1; texts with a part that is not a decimal number compare equal.
int compareDotted(std::string_view a, std::string_view b);

struct PickResult {
  int64_t build = 0;
  bool chosen = false;
  AppcastItem item;
};
// The release to install: the first item of the greatest build above `currentBuild` that suits this platform and
// system version (an empty system version passes no item over).
PickResult pickRelease(const std::vector<AppcastItem>& items, int64_t currentBuild, std::string_view platform,
                       std::string_view systemVersion);

// The absolute installer address of an item, resolved against the feed address; https, or http on loopback.
Result<std::string> enclosureURL(std::string_view feedURL, const AppcastItem& item);

// The 32-byte release key. Failure: "updates.publicEdKey is not a base64 ed25519 public key".
Result<std::string> publicKey(std::string_view text);

// Checks that the file has exactly `length` bytes and carries a valid signature under the key.
Status verifyFile(const std::string& path, int64_t length, std::string_view signature, std::string_view key);
// The same check over a descriptor that stays open (the caller may start what it verified from it).
Status verifyDescriptor(int fd, int64_t length, std::string_view signature, std::string_view key);
// Pure Ed25519 over the bytes, with the checks of key and signature shape done first.
bool verifyReader(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace quillomar::updater
