// A reference from one object to another under a name (a tree entry's name, a commit's role), as the reference
// listings of every object type give them.
#pragma once

#include <string>

#include "core/VersionControlLib/objects/objectid.h"

namespace quillomar::objects {

struct NamedReference {
  std::string Name;
  ObjectId Hash;
  friend bool operator==(const NamedReference&, const NamedReference&) = default;
};

}  // namespace quillomar::objects
