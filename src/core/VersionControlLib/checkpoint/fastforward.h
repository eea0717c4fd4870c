// The Files fast-forward of the sync workspace needs two things that live above it: the check of incoming file
// versions against unsaved work (the checkout guard) and the Save's publication with its checkout. This library
// depends on both, so it plugs them into the workspace's seams; until that happened the fast-forward refuses to run.
#pragma once

#include <optional>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkpoint {

// The publication step of the fast-forward, for a caller holding the workspace mutation lock: a file safety snapshot
// (head = the expected head, origin = the commit, source device "sync-fast-forward"), then the commit published as
// the Files HEAD (OBSERVED left alone) with its files checked out before the lock goes.
Status publishFileFastForwardLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                    const std::optional<objects::ObjectId>& expectedHead,
                                    const objects::ObjectId& commitID);

// Installs the incoming-files check and publishFileFastForwardLocked as the workspace's fast-forward seams, once per
// process. It runs by itself when the program loads, and again (doing nothing) at every checkpoint publication and
// at the desktop program's start; calling it more often is harmless.
void InstallFileFastForward();

}  // namespace quillomar::checkpoint
