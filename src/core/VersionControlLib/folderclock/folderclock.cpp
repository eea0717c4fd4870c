#include "core/VersionControlLib/folderclock/folderclock.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/base/sha256.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::folderclock {

namespace folderclock_detail {

// One setting of a story clock: the story time it shows, and the wall moment from which it applies.
struct segment {
  Time at;
  Time setAt;
};

struct registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::vector<segment>> clocks;  // by registry key, settings in the order added
  // The number of keys in `clocks`: changed under the write lock, read without it so that the common case (no
  // clock anywhere) costs one load.
  std::atomic<int32_t> count{0};
};

registry& Registry() {
  static registry r;
  return r;
}

std::atomic<NewV7Func> generator{nullptr};

// The path with its symbolic links resolved, or nothing when that fails (a missing path, a NUL byte).
std::optional<std::string> Resolve(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Walks from the cleaned path up through its parents and calls `found` with the settings of the first registered
// one. `found` runs under the read lock.
template <class Found>
auto Nearest(std::string_view path, Found found) -> decltype(found(std::declval<const std::vector<segment>&>())) {
  registry& r = Registry();
  if (r.count.load(std::memory_order_acquire) == 0 || TrimSpace(path).empty()) return std::nullopt;
  std::string p = platform::CleanPath(path);
  std::shared_lock lock(r.mu);
  for (;;) {
    if (auto it = r.clocks.find(p); it != r.clocks.end()) return found(it->second);
    std::string parent = platform::DirName(p);
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

void SetMillis(Uuid& u, const Time& t) {
  const int64_t millis = t.Unix() * 1000 + t.Nanosecond() / 1000000;
  const uint64_t low48 = static_cast<uint64_t>(millis) & 0xffff'ffff'ffffULL;
  for (int i = 0; i < 6; ++i) u.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(low48 >> (8 * (5 - i)));
}

std::string Derive(const Time& t, std::span<const std::string_view> parts) {
  Sha256 h;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) h.Update(std::string_view("\0", 1));
    h.Update(parts[i]);
  }
  const Sha256Digest digest = h.Sum();
  Uuid u;
  std::memcpy(u.bytes.data(), digest.data(), u.bytes.size());
  SetMillis(u, t);
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x70);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u.String();
}

// An identity for when the system cannot give random bits: the current time with bits derived from the parts, the
// process, a per-process count and the clock's nanoseconds, so identities of this process stay distinct (and almost
// surely those of other processes too). They are not guaranteed to sort after earlier ones of the same millisecond.
std::string WithoutRandom(std::span<const std::string_view> parts) {
  static std::atomic<uint64_t> made{0};
  const Time now = Time::Now();
  std::vector<std::string_view> all(parts.begin(), parts.end());
  const std::string process = std::to_string(::getpid());
  const std::string count = std::to_string(made.fetch_add(1, std::memory_order_relaxed));
  const std::string nanos = std::to_string(now.UnixNano());
  all.insert(all.end(), {"no random source", process, count, nanos});
  return Derive(now, all);
}

}  // namespace folderclock_detail

std::vector<std::string> folderClockPaths(std::string_view path) {
  std::vector<std::string> keys{platform::CleanPath(path)};
  if (auto resolved = folderclock_detail::Resolve(keys[0]); resolved && *resolved != keys[0]) {
    keys.push_back(std::move(*resolved));
  }
  return keys;
}

void StartFolderClock(std::string_view folderPath, const Time& storyTime, const Time& setAt) {
  const std::vector<std::string> keys = folderClockPaths(folderPath);  // file system calls stay outside the lock
  auto& r = folderclock_detail::Registry();
  std::unique_lock lock(r.mu);
  for (const std::string& key : keys) {
    auto [it, added] = r.clocks.try_emplace(key);
    if (added) r.count.fetch_add(1, std::memory_order_release);
    it->second.push_back(folderclock_detail::segment{storyTime, setAt});
  }
}

void SetFolderClock(std::string_view folderPath, const Time& storyTime) {
  StartFolderClock(folderPath, storyTime, Time::Now());
}

void ReleaseFolderClock(std::string_view folderPath) {
  const std::vector<std::string> keys = folderClockPaths(folderPath);
  auto& r = folderclock_detail::Registry();
  std::unique_lock lock(r.mu);
  for (const std::string& key : keys) {
    if (r.clocks.erase(key) > 0) r.count.fetch_sub(1, std::memory_order_release);
  }
}

std::optional<Time> folderStoryTime(std::string_view path, const Time& wall) {
  return folderclock_detail::Nearest(path, [&](const std::vector<folderclock_detail::segment>& segments) {
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      if (it->setAt <= wall) return std::optional<Time>(it->at);
    }
    return std::optional<Time>();
  });
}

std::optional<Time> FolderStoryTime(std::string_view path) { return folderStoryTime(path, Time::Now()); }

Time FolderTime(std::string_view path, const Time& wall) {
  if (auto story = folderStoryTime(path, wall)) return *story;
  return wall;
}

Time FolderNow(std::string_view path) { return FolderTime(path, Time::Now()); }

const std::string& StoryActorID() {
  static const std::string id = NewV5(NamespaceURL(), StoryActorURL).String();
  return id;
}

std::string FolderActor(std::string_view path, std::string_view actor) {
  if (FolderStoryTime(path)) return StoryActorID();
  return std::string(actor);
}

namespace folderclock_author {
// Replaced whole under a short lock, so a reader holds the resolver it loaded even while another is installed, and
// the call itself runs outside the lock.
struct ResolverSlot {
  std::mutex mu;
  std::shared_ptr<const FolderAuthorResolver> resolver;
};
ResolverSlot& Slot() {
  static ResolverSlot slot;
  return slot;
}
std::shared_ptr<const FolderAuthorResolver> Load() {
  std::lock_guard lock(Slot().mu);
  return Slot().resolver;
}
}  // namespace folderclock_author

void SetFolderAuthorResolver(FolderAuthorResolver resolver) {
  std::shared_ptr<const FolderAuthorResolver> next;
  if (resolver) next = std::make_shared<const FolderAuthorResolver>(std::move(resolver));
  std::lock_guard lock(folderclock_author::Slot().mu);
  folderclock_author::Slot().resolver = std::move(next);
}

std::string commitAuthor(std::string_view folderPath, std::string_view requested) {
  constexpr std::string_view kLocalUser = "local user";
  const std::string_view trimmed = TrimSpace(requested);
  if (!trimmed.empty() && !unicode::EqualFold(trimmed, kLocalUser)) return std::string(trimmed);
  if (auto resolver = folderclock_author::Load()) {
    const std::string answer = (*resolver)(folderPath);
    const std::string_view name = TrimSpace(answer);
    if (!name.empty()) return std::string(name);
  }
  return trimmed.empty() ? std::string(kLocalUser) : std::string(trimmed);
}

std::optional<Time> FolderStorySince(std::string_view path) {
  return folderclock_detail::Nearest(path, [](const std::vector<folderclock_detail::segment>& segments) {
    return segments.empty() ? std::optional<Time>() : std::optional<Time>(segments.front().setAt);
  });
}

std::string storyID(const Time& t, std::span<const std::string_view> parts) {
  return folderclock_detail::Derive(t, parts);
}

std::string storyID(const Time& t, std::initializer_list<std::string_view> parts) {
  return storyID(t, std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string FolderNewID(std::string_view path, std::span<const std::string_view> parts) {
  if (auto story = FolderStoryTime(path)) return storyID(*story, parts);
  const NewV7Func generate = folderclock_detail::generator.load(std::memory_order_acquire);
  auto id = generate != nullptr ? generate() : NewV7();
  if (id) return id->String();
  return folderclock_detail::WithoutRandom(parts);
}

std::string FolderNewID(std::string_view path, std::initializer_list<std::string_view> parts) {
  return FolderNewID(path, std::span<const std::string_view>(parts.begin(), parts.size()));
}

void SetFolderIDGeneratorForTest(NewV7Func generate) {
  folderclock_detail::generator.store(generate, std::memory_order_release);
}

int32_t folderClockPathCountForTest() {
  return folderclock_detail::Registry().count.load(std::memory_order_acquire);
}

}  // namespace quillomar::folderclock
