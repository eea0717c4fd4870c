#include "core/VersionControlLib/references/reflisting.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "core/VersionControlLib/commit/definitionnames.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/format.h"
#include "platform/fs.h"

namespace quillomar::references {

namespace reflisting_cpp {

constexpr std::string_view filesDomain = "files";
constexpr auto recentWindow = std::chrono::seconds(3);

struct Cache {
  std::mutex mu;
  std::map<std::string, refListing> entries;
};

Cache& cache() {
  static Cache* c = [] {
    auto* made = new Cache;
    objects::RegisterCachedPathClearer(
        [made](std::string_view base, const std::optional<platform::FileIdentity>& baseIdentity) {
          std::lock_guard lock(made->mu);
          for (auto it = made->entries.begin(); it != made->entries.end();) {
            if (objects::objectPackRootIsUnder(it->first, base, baseIdentity)) {
              it = made->entries.erase(it);
            } else {
              ++it;
            }
          }
        });
    return made;
  }();
  return *c;
}

// The ten-character mode text: the kind ("-" for a regular file), then rwx for owner, group and others.
std::string modeText(const platform::FileInfo& info) {
  char kind = '?';
  switch (info.Kind()) {
    case platform::FileKind::kRegular: kind = '-'; break;
    case platform::FileKind::kDirectory: kind = 'd'; break;
    case platform::FileKind::kSymlink: kind = 'L'; break;
    case platform::FileKind::kFifo: kind = 'p'; break;
    case platform::FileKind::kSocket: kind = 'S'; break;
    case platform::FileKind::kBlockDevice: kind = 'D'; break;
    case platform::FileKind::kCharDevice: kind = 'c'; break;
    case platform::FileKind::kOther: kind = '?'; break;
  }
  std::string out(1, kind);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (info.mode & (0400u >> i)) != 0 ? rwx[i] : '-';
  return out;
}

bool hidden(std::string_view name) { return name.starts_with("."); }

}  // namespace reflisting_cpp

Result<std::vector<SyncRef>> ListRefs(std::string_view refsRoot) {
  namespace d = reflisting_cpp;
  auto domains = storagefile::readBoundedRefEntries(refsRoot);
  if (!domains) return Fail(domains.error());
  std::vector<SyncRef> refs;
  for (const auto& domain : *domains) {
    if (domain.kind != platform::FileKind::kDirectory || d::hidden(domain.name)) continue;
    const bool files = domain.name == d::filesDomain;
    if (!files && !commit::validDefinitionDomain(domain.name)) {
      return Failf("invalid local ref domain %q", domain.name);
    }
    const std::string domainDir = platform::JoinPath(refsRoot, domain.name);
    auto names = storagefile::readBoundedRefEntries(domainDir);
    if (!names) return Fail(names.error());
    for (const auto& ref : *names) {
      if (ref.kind == platform::FileKind::kDirectory || d::hidden(ref.name)) continue;
      if (files) {
        if (ref.name == "OBSERVED") continue;
        if (ref.name != "HEAD") return Failf("invalid local ref %s/%s", domain.name, ref.name);
      } else if (!commit::validEntityID(ref.name)) {
        return Failf("invalid local ref %s/%s", domain.name, ref.name);
      }
      auto value = refs::readRefValue(platform::JoinPath(domainDir, ref.name));
      if (!value) return Fail(value.error());
      // A ref removed between the listing and the read is no longer a ref.
      if (!value->present) continue;
      refs.push_back(SyncRef{domain.name, ref.name, value->value});
      if (refs.size() > storagefile::MaximumPortableRefs) {
        return Failf("local Doveza exceeds %d portable refs",
                     static_cast<int64_t>(storagefile::MaximumPortableRefs));
      }
    }
  }
  std::sort(refs.begin(), refs.end(), [](const SyncRef& a, const SyncRef& b) {
    return a.Domain != b.Domain ? a.Domain < b.Domain : a.Name < b.Name;
  });
  return refs;
}

std::string refStamp(std::string_view refsRoot) {
  auto data = storagefile::readRegularFileBoundedWithOpener(platform::JoinPath(refsRoot, ".stamp"), 33,
                                                            storagefile::openStoreFile);
  if (!data || data->size() != 32) return "";
  return *data;
}

Result<refSignature> refFilesSignature(std::string_view refsRoot, platform::FileTime now) {
  namespace d = reflisting_cpp;
  auto domains = storagefile::readBoundedRefEntries(refsRoot);
  if (!domains) return Fail(domains.error());
  refSignature out;
  const platform::FileTime recentFrom = now - d::recentWindow;
  for (const auto& domain : *domains) {
    if (domain.kind != platform::FileKind::kDirectory || d::hidden(domain.name)) continue;
    const std::string domainDir = platform::JoinPath(refsRoot, domain.name);
    auto names = storagefile::readBoundedRefEntries(domainDir);
    if (!names) return Fail(names.error());
    for (const auto& ref : *names) {
      if (d::hidden(ref.name)) continue;
      auto info = platform::Lstat(platform::JoinPath(domainDir, ref.name));
      if (!info) {
        if (!IsNotFound(info.error())) return Fail(info.error());
        out.recent = true;
        continue;
      }
      const int64_t nanos = info->modTime.time_since_epoch().count();
      out.signature += Format("%s/%s %d %d %s\n", domain.name, ref.name, info->size, nanos, d::modeText(*info));
      if (info->modTime >= recentFrom) out.recent = true;
    }
  }
  return out;
}

Result<refListing> listRefsReusing(std::string_view refsRoot, const refListing& cached) {
  const platform::FileTime now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string stamp = refStamp(refsRoot);
  auto signature = refFilesSignature(refsRoot, now);
  if (!signature) return Fail(signature.error());
  if (!stamp.empty() && stamp == cached.stamp && cached.reusable && signature->signature == cached.signature) {
    return cached;
  }
  auto refs = ListRefs(refsRoot);
  if (!refs) return Fail(refs.error());
  return refListing{std::move(*refs), stamp, std::move(signature->signature), !signature->recent};
}

Result<std::vector<SyncRef>> ListRefsCached(std::string_view refsRoot) {
  auto& c = reflisting_cpp::cache();
  refListing cached;
  {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(std::string(refsRoot));
    if (it != c.entries.end()) cached = it->second;
  }
  auto listing = listRefsReusing(refsRoot, cached);
  if (!listing) return Fail(listing.error());
  std::vector<SyncRef> copy = listing->refs;
  {
    std::lock_guard lock(c.mu);
    c.entries[std::string(refsRoot)] = std::move(*listing);
  }
  return copy;
}

Result<RefHashResult> RefHash(std::string_view refsRoot, std::string_view domain, std::string_view name) {
  const bool files = domain == reflisting_cpp::filesDomain;
  // The name is checked as an entity identity too: it becomes a path, and "../" in it would read another file.
  if (files ? (name != "HEAD" && name != "OBSERVED")
            : (!commit::validDefinitionDomain(domain) || !commit::validEntityID(name))) {
    return Fail(Error("invalid sync ref"));
  }
  auto value = refs::readRefValue(platform::JoinPath(platform::JoinPath(refsRoot, domain), name));
  if (!value) return Fail(value.error());
  return RefHashResult{value->value, value->present};
}

}  // namespace quillomar::references
