// A scanned working file or directory of a Doveza: one record for storing content, summarising file lists and
// building trees. It lives with the file metadata it carries.
#pragma once

#include "core/VersionControlLib/filetree/files.h"

namespace quillomar::chunking {

using filetree::File;

}  // namespace quillomar::chunking
