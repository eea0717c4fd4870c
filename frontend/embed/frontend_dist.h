// The built page (frontend/dist), embedded into the program.
#pragma once

#include <span>
#include <string_view>

#include "platform/windowshell/router.h"

namespace quillomar::frontend {

// Every file of the built page, paths relative to its root ("index.html", "assets/...").
std::span<const windowshell::EmbeddedFile> DistFiles();

// The application icon, a 1024 by 1024 PNG image (also the page's icon, "icon.png"); empty when missing.
inline std::string_view Icon() {
  for (const auto& f : DistFiles()) {
    if (f.path == "icon.png") return f.data;
  }
  return {};
}

}  // namespace quillomar::frontend
