// Definition changes: an edit names a definition, the revision its entry had when the edit was prepared ("" for an
// absent entry) and the new revision ("" removes the entry). Preparing checks each edit against the state and the
// definition's history and gives the record changes of the entries followed by those of the derived indexes; the same
// rules check the definition entries of a commit and of a merged state.
//
// An entry moves between absent, live and (deletable domains only) deletion mark:
//   absent -> live           a "create" commit, or a "restore" whose parent is its restore source
//   live -> live             a commit whose parent is the current revision
//   live -> deletion mark    a delete commit whose parent is the current live revision
//   deletion mark -> live    a commit whose parent is the delete commit (a "restore" of an earlier revision)
//   live -> absent           only "apps" and "folder-settings"
// A deletion mark is never deleted again nor removed.
//
// The snapshot operations (PrepareDefinitions, validateDefinitionCollection, validateDefinitionInSnapshot) are
// declared in snapshot.h and live in prepare.cpp.
#pragma once

#include <string>
#include <string_view>

#include "core/PortableContractLib/store/resolver.h"
#include "core/VersionControlLib/stateindex/format.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::store {

// One edit of a definition entry (in memory only).
struct DefinitionRevisionChange {
  std::string Domain;
  std::string ID;
  std::string ExpectedRevision;  // the entry's revision when the edit was prepared; "" for an absent entry
  std::string RevisionID;        // the new revision, a definition commit already stored; "" removes the entry
};

// Whether the entry of `id` may move from `expected` to `next` (see above for the moves). The first failure of: the
// domain, "invalid definition identity", the removal rules, the committed revision, the deletion rules, the approval
// transition, the lineage of a Data & skills item, the restore proof, and "definition revision does not descend from
// the snapshot entry".
Status validateDefinitionRevisionChange(const Context& ctx, const ObjectResolver& resolver, std::string_view domain,
                                        std::string_view id, std::string_view expected, std::string_view next);

// The entry record of a revision: a deletion mark listing only the revision for a delete commit, otherwise the live
// entry with its entry objects. The record is not stored.
Result<stateindex::IndexedRecord> definitionSnapshotRecord(std::string_view domain, std::string_view id,
                                                           std::string_view revision, const ObjectResolver& resolver);

}  // namespace quillomar::store
