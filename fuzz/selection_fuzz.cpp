// libFuzzer target for the UI end-to-end directory selection file: any text in the file is answered or refused
// without a crash, an answer always lies inside the workspace root, and the file is emptied once it was read.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/desktop/desktop.h"

namespace selection_fuzz {

struct Root {
  std::string dir;
  Root() {
    char tmpl[] = "/tmp/selection-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    ::mkdir((dir + "/a").c_str(), 0700);
    ::mkdir((dir + "/a/b").c_str(), 0700);
    ::symlink("/", (dir + "/out").c_str());
    setenv("QUILLOMAR_UI_E2E_WORKSPACE_ROOT", dir.c_str(), 1);
    setenv("QUILLOMAR_UI_E2E_DIRECTORY_SELECTION_FILE", (dir + "/selection").c_str(), 1);
  }
};

}  // namespace selection_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static selection_fuzz::Root root;
  const std::string file = root.dir + "/selection";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto r = quillomar::desktop::ReadDirectorySelection();
  if (r && r->rfind(root.dir, 0) != 0) std::abort();
  struct stat st {};
  if (r && (::stat(file.c_str(), &st) != 0 || st.st_size != 0)) std::abort();
  return 0;
}
