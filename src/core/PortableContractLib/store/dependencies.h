// Workspace dependencies: whether every reference between definitions can be satisfied. Apps name the Data & skills
// items and document Parsers they need, approvals name the item they approve, document Scopes are pinned to a Parser
// and own a directory, and Views rest on a database item and may look up other Views.
//
// ValidateWorkspace checks one whole list of contract summaries; the snapshot operations (snapshot.h) feed it from a
// state, or check only what changed since a base.
#pragma once

#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/base/result.h"

namespace quillomar::store {

// The first broken reference of the list (messages in dependencies.cpp), or success.
Status ValidateWorkspace(const std::vector<portable::Summary>& summaries);

// One dependency of an App: a "parser" dependency needs the Parser; any other kind needs a Data & skills item of
// exactly that kind.
Status checkAppDependency(std::string_view appID, std::string_view dependencyID, std::string_view dependencyKind,
                          bool itemAvailable, bool parserAvailable, const portable::Summary* item);

}  // namespace quillomar::store
