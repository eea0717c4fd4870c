// The local definition history projection in the repository database: for each definition, the revisions some commit
// of the Doveza history introduced, with the generation of the newest introducing commit, and per domain the base
// (projector "definition_history/<domain>") the rows were derived from. Rows are local and derived: deleting them or
// their base only forces a rebuild. Updates compare the base the caller read, so two writers deriving from one base
// race safely: the second gets ErrStateProjectionMoved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/repository/stateprojection.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::definitions {

// "state projection moved": the base was not the one the caller derived its update from. The one value every
// projection of the repository database shares.
inline const Error& ErrStateProjectionMoved() { return repository::ErrStateProjectionMoved(); }

using StateProjectionBase = repository::StateProjectionBase;

struct IntroducedDefinitionRevision {
  std::string DefinitionID;
  std::string RevisionID;
  int64_t Generation = 0;
  friend bool operator==(const IntroducedDefinitionRevision&, const IntroducedDefinitionRevision&) = default;
};

struct DefinitionHistoryUpdate {
  std::string Domain;
  StateProjectionBase Expected;
  bool ExpectedFound = false;
  StateProjectionBase Next;
  bool Rebuild = false;
  std::vector<IntroducedDefinitionRevision> Introduced;
};

// One transaction: the base check, the optional drop of the domain's rows, the rows (an existing row keeps the
// larger generation) and the new base, all or nothing. The local root's state projection fault hook is consulted
// at stage "rows" before the insert at index n/2 of the n rows and at stage "commit" before the commit.
Status UpdateDefinitionHistory(const Context& ctx, repository::Repository& repo, const DefinitionHistoryUpdate& u);

struct DefinitionHistory {
  StateProjectionBase base;
  bool found = false;
  std::vector<IntroducedDefinitionRevision> revisions;  // newest generation first, then revision id
};
// The base and the rows of one definition from one read transaction; no base gives found false and no rows. The
// fault hook's stage "read" is consulted once a base is found.
Result<DefinitionHistory> ReadDefinitionHistory(const Context& ctx, repository::Repository& repo,
                                                std::string_view domain, std::string_view definitionID);

// Deletes the domain's base only while it still equals `base`; the rows stay.
Status DiscardDefinitionHistory(const Context& ctx, repository::Repository& repo, std::string_view domain,
                                const StateProjectionBase& base);

}  // namespace quillomar::definitions
