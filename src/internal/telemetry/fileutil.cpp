#include "internal/telemetry/fileutil.h"

#include <fcntl.h>

#include "platform/fs.h"

namespace quillomar::telemetry {

Result<std::string> ReadWholeFile(std::string_view path) {
  auto f = platform::OpenFile(path, O_RDONLY, 0);
  if (!f) return Fail(std::move(f).error());
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status WriteFileInPlace(std::string_view path, std::string_view data) {
  auto f = platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return Fail(std::move(f).error());
  QUILLOMAR_TRY(f->WriteAll(data));
  return f->Close();
}

}  // namespace quillomar::telemetry
