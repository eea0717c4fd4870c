// The roots of a collection and the references its walk follows.
#include <fcntl.h>

#include <algorithm>
#include <unordered_set>

#include "core/VersionControlLib/commit/definitionnames.h"
#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store_detail.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::objectgc {

namespace roots_detail {

bool isRealDirectory(const platform::DirEntry& e) { return e.kind == platform::FileKind::kDirectory; }

// The position of the NUL ending a header field that starts at `from`, or npos when the field runs past its limit.
size_t fieldEnd(std::string_view head, size_t from) {
  const size_t end = std::min(head.size(), from + gcHeaderFieldBytes + 1);
  for (size_t i = from; i < end; ++i) {
    if (head[i] == '\0') return i;
  }
  return std::string_view::npos;
}

}  // namespace roots_detail

Result<std::vector<objects::ObjectId>> localObjectRoots(const ObjectStoreWorkspace& ws) {
  const std::string& refsRoot = ws.Layout().RefsRoot;
  auto domains = storagefile::readBoundedRefEntries(refsRoot);
  if (!domains) return Fail(domains.error());
  std::vector<objects::ObjectId> kept;
  std::unordered_set<objects::ObjectId, objects::ObjectIdHash> seen;
  for (const auto& domain : *domains) {
    if (domain.name.starts_with(".")) continue;
    if (!roots_detail::isRealDirectory(domain) ||
        (domain.name != refs::FilesDomain && !commit::validDefinitionDomain(domain.name))) {
      return Fail(Errorf("invalid local ref domain %q", domain.name));
    }
    const std::string dir = platform::JoinPath(refsRoot, domain.name);
    auto entries = storagefile::readBoundedRefEntries(dir);
    if (!entries) return Fail(entries.error());
    for (const auto& entry : *entries) {
      if (entry.name.starts_with(".")) continue;
      const bool nameOK = domain.name == refs::FilesDomain
                              ? (entry.name == refs::HeadRef || entry.name == refs::ObservedRef)
                              : commit::validEntityID(entry.name);
      if (entry.kind != platform::FileKind::kRegular || !nameOK) {
        return Fail(Errorf("invalid local ref entry %s/%s", domain.name, entry.name));
      }
      auto value = refs::readRefValue(platform::JoinPath(dir, entry.name));
      if (!value) return Fail(value.error());
      if (!value->present) continue;
      const auto id = objects::ParseObjectId(value->value);
      if (!id) return Fail(Error("invalid local object ref"));
      if (seen.contains(*id)) continue;
      if (kept.size() >= MaximumPortableRefs) {
        return Fail(Errorf("local Doveza exceeds %d object refs", static_cast<int64_t>(MaximumPortableRefs)));
      }
      seen.insert(*id);
      kept.push_back(*id);
    }
  }
  // Objects named by pending transactions are kept as well; they do not count against the limit.
  auto pending = refs::refTransactionRoots(ws.Layout());
  if (!pending) return Fail(pending.error());
  for (const auto& text : *pending) {
    // The transaction reader has checked each id.
    const objects::ObjectId id = objects::ObjectIdOfCheckedText(text);
    if (seen.insert(id).second) kept.push_back(id);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Result<std::vector<objects::ObjectId>> referencesForGC(const Context& ctx, const ObjectStoreWorkspace& ws,
                                                       std::string_view id) {
  if (!objects::ValidObjectID(id)) return Fail(Error("invalid object hash"));
  gcStepDirectories checked;
  return referencesForGCStep(ctx, ws, objects::ObjectIdOfCheckedText(id), checked);
}

Result<std::vector<objects::ObjectId>> referencesForGCStep(const Context& ctx, const ObjectStoreWorkspace& ws,
                                                           const objects::ObjectId& oid, gcStepDirectories& checked) {
  const objects::ObjectStore& store = ws.Store();
  const gcDirectoryChecks checks{
      [&]() -> Status {
        if (checked.root) return Ok();
        QUILLOMAR_TRY(storagefile::validateRealDirectory(store.root));
        checked.root = true;
        return Ok();
      },
      [&](size_t fanout) -> Status {
        if (checked.fanouts.test(fanout)) return Ok();
        QUILLOMAR_TRY(storagefile::validateRealDirectoryIfExists(store.fanoutDir(oid)));
        checked.fanouts.set(fanout);
        return Ok();
      }};
  auto loose = looseReferencesForGC(ws, oid, checks);
  if (!loose) return Fail(loose.error());
  if (!loose->askWorkspace) return std::move(loose->refs);
  return ws.ObjectReferences(ctx, oid);
}

Result<gcLooseReferences> looseReferencesForGC(const ObjectStoreWorkspace& ws, const objects::ObjectId& oid,
                                               const gcDirectoryChecks& checks) {
  const objects::ObjectStore& store = ws.Store();
  if (store.root.empty()) return Fail(Error("invalid object hash"));
  const auto askWorkspace = []() -> Result<gcLooseReferences> { return gcLooseReferences{true, {}}; };
  const auto noReferences = []() -> Result<gcLooseReferences> { return gcLooseReferences{}; };
  if (store.packs) {
    if (auto st = store.packs->ensureLoaded(); !st) return Fail(st.error());
    const objects::objectPackBlob packed = store.packs->packedBlob(oid);
    if (packed.packed) {
      if (packed.rawBlob) return noReferences();
      return askWorkspace();
    }
  }
  // The directories on the way to the file are checked once per step: a step reads hundreds of objects from a few
  // hundred fan-out directories, and the checks would otherwise cost two status reads per object.
  QUILLOMAR_TRY(checks.root());
  QUILLOMAR_TRY(checks.fanout(oid.Bytes()[0]));
  // One open per object: the status, the header and, for anything but a blob, the rest of the file all come from
  // this descriptor. The open refuses a final link and never waits on a special file; the one status read below
  // refuses anything but a regular file.
  const std::string path = store.path(oid);
  auto file = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!file) {
    if (IsNotFound(file.error())) return askWorkspace();  // the store looks in the packs again
    // A link (refused by the open) or another kind of entry at the object's path is not an object file.
    auto info = platform::Lstat(path);
    if (info && !info->IsRegular()) return Fail(Errorf("invalid object file %s", path));
    return Fail(file.error());
  }
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  if (!info->IsRegular() || info->size <= 0 || info->size > objects::MaximumPortableObjectEnvelopeBytes) {
    return Fail(Errorf("invalid object file %s", path));
  }
  // The header lies within the first 4 KiB: two fields of at most 128 bytes each.
  std::string head(static_cast<size_t>(std::min<int64_t>(info->size, 4096)), '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = file->Read(head.data() + got, head.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  // Anything but a blob is read on to its end on the same descriptor and verified by the store; its references come
  // from that verified content, or from the workspace (which reads it again) when the workspace lists references
  // only by id.
  const auto readOn = [&]() -> Result<gcLooseReferences> {
    const auto listContent = ws.ContentReferences();
    if (!listContent) {
      if (auto st = file->Close(); !st) return Fail(st.error());
      return askWorkspace();
    }
    auto content = objects::finishOpenedLooseRead(oid, *file, std::move(head), info->size);
    auto closed = file->Close();
    if (!content) return Fail(content.error());
    if (!closed) return Fail(closed.error());
    auto refs = listContent(content->type, content->payload);
    if (!refs) return Fail(refs.error());
    return gcLooseReferences{false, std::move(*refs)};
  };
  if (head.size() >= objects::objectCompressionMagic.size() &&
      std::string_view(head).substr(0, objects::objectCompressionMagic.size()) == objects::objectCompressionMagic) {
    return readOn();
  }
  const size_t typeEnd = roots_detail::fieldEnd(head, 0);
  if (typeEnd == std::string_view::npos) {
    if (head.size() > gcHeaderFieldBytes) return Fail(Error("object header exceeds limits"));
    return Fail(Error("invalid object envelope"));
  }
  const size_t lengthEnd = roots_detail::fieldEnd(head, typeEnd + 1);
  if (lengthEnd == std::string_view::npos) {
    if (head.size() > typeEnd + 1 + gcHeaderFieldBytes) return Fail(Error("object header exceeds limits"));
    return Fail(Error("invalid object envelope"));
  }
  const std::string_view type = std::string_view(head).substr(0, typeEnd);
  const std::string_view lengthText = std::string_view(head).substr(typeEnd + 1, lengthEnd - typeEnd - 1);
  auto length = objects::parseObjectLength(lengthText);
  if (!objects::IsObjectType(type) || !length || *length > objects::MaximumPortableObjectBytes ||
      info->size != static_cast<int64_t>(type.size() + lengthText.size()) + *length + 2) {
    return Fail(Error("invalid object envelope"));
  }
  if (type == objects::ObjectTypeBlob) {
    if (auto st = file->Close(); !st) return Fail(st.error());
    return noReferences();
  }
  return readOn();
}


}  // namespace quillomar::objectgc
