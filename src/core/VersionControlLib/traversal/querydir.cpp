#include "core/VersionControlLib/traversal/querydir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace quillomar::traversal {

queryDirectory::queryDirectory(std::string_view pattern) : pattern_(pattern) {}

queryDirectory::~queryDirectory() { (void)Remove(); }

Result<std::string> queryDirectory::get() {
  if (!path_.empty()) return path_;
  std::string base;
  if (const char* env = ::getenv("TMPDIR"); env != nullptr && env[0] != '\0') {
    base = env;
  } else {
    base = "/tmp";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/" + pattern_ + "XXXXXX";
  // mkdtemp creates the directory with mode 0700 under a name no other process can have chosen.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathErrno("mkdtemp", tmpl, errno));
  path_ = std::move(tmpl);
  return path_;
}

Status queryDirectory::Remove() {
  if (path_.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return Fail(PathErrno("remove", path_, ec.value()));
  path_.clear();
  return Ok();
}

}  // namespace quillomar::traversal
