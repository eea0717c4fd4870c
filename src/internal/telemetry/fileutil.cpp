#include "internal/telemetry/fileutil.h"

#include <fcntl.h>

#include "platform/fs.h"

namespace quillomar::telemetry {

Status WriteFileInPlace(std::string_view path, std::string_view data) {
  auto f = platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return Fail(std::move(f).error());
  QUILLOMAR_TRY(f->WriteAll(data));
  return f->Close();
}

}  // namespace quillomar::telemetry

#include <cstdint>

#include "core/base/random.h"

namespace quillomar::telemetry {

Status WriteFileAtomic(std::string_view path, std::string_view data) {
  uint8_t id[8];
  QUILLOMAR_TRY(FillRandom(id));
  std::string tmp = platform::JoinPath(platform::DirName(path), ".tmp-");
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : id) {
    tmp.push_back(kHex[b >> 4]);
    tmp.push_back(kHex[b & 15]);
  }
  auto f = platform::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return Fail(std::move(f).error());
  Status st = f->WriteAll(data);
  if (st) st = f->Sync();
  Status closed = f->Close();
  if (st && !closed) st = closed;
  if (st) {
    if (auto r = platform::RenameReplace(tmp, path); !r) st = Fail(LinkError("rename", tmp, path, r.error()));
  }
  if (!st) {
    (void)platform::Remove(tmp);
    return st;
  }
  if (auto dir = platform::OpenDirectory(platform::DirName(path))) (void)dir->Sync();
  return Ok();
}

}  // namespace quillomar::telemetry
