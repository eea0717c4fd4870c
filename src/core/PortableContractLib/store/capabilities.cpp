#include "core/PortableContractLib/store/capabilities.h"

#include <set>

#include "core/PortableContractLib/store/committed.h"
#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store {
namespace capabilities {

// Whole-value comparison through the canonical encoding: it keeps a present but empty runtime configuration apart
// from an absent one, which the structures' own members cannot tell.
template <class T>
bool sameEncoding(const T& a, const T& b) {
  auto left = portable::EncodeCanonical(a);
  auto right = portable::EncodeCanonical(b);
  return left && right && *left == *right;
}

bool knownChange(CapabilityChange change) {
  for (std::string_view known : {"create", "content", "metadata", "configuration", "archive", "restore"}) {
    if (change == known) return true;
  }
  return false;
}

}  // namespace capabilities

Status ValidateCapabilityDefinitionTransition(const portable::CapabilityDefinition* previous, CapabilityChange change,
                                              const portable::CapabilityDefinition& next) {
  if (!capabilities::knownChange(change)) return Failf("invalid Data & skills change %q", change);
  QUILLOMAR_TRY(portable::ValidateCapabilityDefinition(next));
  if (!previous) {
    if (change == "create") return Ok();
    return Failf("missing Data & skills item for %s", change);
  }
  QUILLOMAR_TRY(portable::ValidateCapabilityDefinition(*previous));
  if (previous->ID != next.ID || previous->Kind != next.Kind) {
    return Fail(Error("Data & skills item identity and type cannot change"));
  }
  if (previous->OperationID == next.OperationID) {
    if (capabilities::sameEncoding(*previous, next)) return Ok();
    return Fail(Error("Data & skills request identity was reused for different content"));
  }
  const bool metadata = previous->Name != next.Name || previous->Description != next.Description;
  const bool content = previous->CurrentContentRef != next.CurrentContentRef;
  const bool status = previous->ArchivedAt != next.ArchivedAt;
  const bool runtime = !capabilities::sameEncoding(previous->RuntimeConfiguration, next.RuntimeConfiguration);
  if (change == "content") {
    if (status || runtime) return Fail(Error("content edit cannot change Data & skills item status"));
  } else if (change == "metadata") {
    if (content || status || runtime) {
      return Fail(Error("metadata edit cannot change Data & skills item content or status"));
    }
  } else if (change == "configuration") {
    if (metadata || content || status) {
      return Fail(Error("runtime configuration edit cannot change resource metadata, content or lifecycle"));
    }
  } else if (change == "archive") {
    if (metadata || content || runtime || !previous->ArchivedAt.empty() || next.ArchivedAt.empty()) {
      return Fail(Error("archive must only archive an active Data & skills item"));
    }
  } else if (change == "restore") {
    if (metadata || content || runtime || previous->ArchivedAt.empty() || !next.ArchivedAt.empty()) {
      return Fail(Error("restore must only restore an archived Data & skills item"));
    }
  } else {
    // "create" of an item that exists.
    return Failf("invalid Data & skills change %q", change);
  }
  return Ok();
}

Result<portable::CapabilityDefinition> ResolveCapabilityResource(const ObjectResolver& resolver,
                                                                 std::string_view revision, std::string_view item) {
  QUILLOMAR_TRY(portable::ValidateCapabilityIdentity(item));
  CommittedDefinition committed;
  QUILLOMAR_TRY(ResolveCommittedDefinition(resolver, revision, "capabilities", item, committed));
  return portable::DecodeCapabilityDefinition(committed.Payload, item);
}

Result<portable::CapabilityContent> ReadCapabilityContent(bool allowHTTP, bool allowRelay,
                                                          const ObjectResolver& resolver,
                                                          const portable::CapabilityDefinition& definition) {
  QUILLOMAR_TRY(portable::ValidateCapabilityDefinition(definition));
  auto object = readImmutableObject(resolver, definition.CurrentContentRef);
  if (!object) return Fail(object.error());
  if (object->ObjectType != objects::ObjectTypeBlob) return Fail(Error("Data & skills content must be a blob"));
  auto content = portable::DecodeCapabilityContent(object->Payload, definition.Kind,
                                                   portable::Options{allowHTTP, allowRelay});
  if (!content) return Fail(content.error());
  if (definition.RuntimeConfiguration && content->MCP && !content->MCP->Local) {
    return Fail(Error("remote MCP does not support local runtime configuration"));
  }
  return content;
}

Result<portable::CapabilityContent> ResolveCapabilityContent(bool allowHTTP, bool allowRelay,
                                                             const ObjectResolver& resolver,
                                                             const portable::CapabilityDefinition& definition) {
  auto content = ReadCapabilityContent(allowHTTP, allowRelay, resolver, definition);
  if (!content) return Fail(content.error());
  if (content->MCP && content->MCP->Local) {
    const portable::MCPLocalCapabilityContent& local = *content->MCP->Local;
    auto lock = readImmutableObject(resolver, local.LockObjectHash);
    if (!lock) return Fail(lock.error());
    if (lock->ObjectType != objects::ObjectTypeBlob || lock->Payload.size() > kMaxCapabilityLockBytes) {
      return Fail(Error("invalid MCP lock object"));
    }
    if (local.Bundle) {
      const std::string lockFile = local.Ecosystem == "pypi" ? "uv.lock" : "package-lock.json";
      QUILLOMAR_TRY(validateCapabilityBundle(local.Bundle->BundleRef, resolver, {{lockFile, local.LockObjectHash}}));
    }
  }
  if (content->Skill) {
    QUILLOMAR_TRY(validateCapabilityBundle(content->Skill->BundleRef, resolver, {{"SKILL.md", ""}}));
  }
  return content;
}

Status validateCapabilityBundle(std::string_view bundle, const ObjectResolver& resolver,
                                const std::map<std::string, std::string>& required) {
  auto object = readImmutableObject(resolver, bundle);
  if (!object) return Fail(object.error());
  if (object->ObjectType != objects::ObjectTypeTree || object->Payload.size() > kMaxCapabilityBundleTreeBytes) {
    return Fail(Error("invalid bundle object"));
  }
  auto tree = bundle::validatePortableBundleTree(object->Payload, bundle::PortableBundleLimits, {});
  if (!tree) return Fail(tree.error());
  std::set<std::string, std::less<>> present;
  for (const bundle::BundleTreeEntry& file : tree->Files) {
    auto blob = readImmutableObject(resolver, file.BlobHash);
    if (!blob) return Fail(blob.error());
    if (blob->ObjectType != objects::ObjectTypeBlob ||
        static_cast<int64_t>(blob->Payload.size()) != file.SizeBytes) {
      return Failf("invalid bundle file %s", file.Path);
    }
    auto want = required.find(file.Path);
    if (want != required.end() && (want->second.empty() || want->second == file.BlobHash)) present.insert(file.Path);
  }
  for (const auto& entry : required) {
    if (!present.contains(entry.first)) return Failf("bundle requires %s", entry.first);
  }
  return Ok();
}

}  // namespace quillomar::store
