#include "core/VersionControlLib/attachments/integrity.h"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::attachments {

namespace integrity_detail {

// Reads the open file, checking the context before every read so that a cancelled re-check stops promptly.
class contextFileReader final : public objects::Reader {
 public:
  contextFileReader(platform::File& file, const Context& ctx) : file_(file), ctx_(ctx) {}
  Result<size_t> Read(std::span<char> out) override {
    if (auto err = ctx_.Err()) return Fail(*err);
    return file_.Read(out.data(), out.size());
  }

 private:
  platform::File& file_;
  const Context& ctx_;
};

// Remembers the first read failure, so that a validation failure caused by a failed read is not taken for damaged
// bytes.
class failureRecordingReader final : public objects::Reader {
 public:
  explicit failureRecordingReader(objects::Reader& source) : source_(source) {}
  Result<size_t> Read(std::span<char> out) override {
    auto n = source_.Read(out);
    if (!n && !failure_) failure_ = n.error();
    return n;
  }
  bool Failed() const { return failure_.has_value(); }

 private:
  objects::Reader& source_;
  std::optional<Error> failure_;
};

Result<std::string> Validate(platform::File& file, const Context& ctx, const objects::ObjectId& id) {
  contextFileReader inner(file, ctx);
  failureRecordingReader outer(inner);
  objects::BufferedReader buffered(outer, objects::BufferedReader::kDefaultSize);
  objects::DiscardWriter sink;
  auto result = objects::ValidateObjectEnvelopeStreamWithin(&buffered, &sink, objects::MaximumPortableObjectBytes,
                                                            std::numeric_limits<int64_t>::max());
  if (!result) {
    if (!outer.Failed() && !ctx.Done()) return Fail(tornObjectError(result.error()));
    return Fail(result.error());
  }
  if (objects::ParseObjectId(result->id) != id) {
    return Fail(tornObjectError(Errorf("object hash mismatch: %s", id.Hex())));
  }
  return std::move(result->type);
}

}  // namespace integrity_detail

Error tornObjectError(const Error& underlying) {
  auto detail = std::make_shared<TornObjectDetail>();
  detail->underlying = underlying;
  return Error::Wrap(underlying.Message(), {underlying}).WithDetail(std::move(detail));
}

bool IsTornObject(const Error& err) { return As<TornObjectDetail>(err) != nullptr; }

const Error* TornObjectCause(const Error& err) {
  const TornObjectDetail* torn = As<TornObjectDetail>(err);
  return torn == nullptr ? nullptr : &torn->underlying;
}

Result<std::string> verifyObjectBytes(const objects::ObjectStore& store, const Context& ctx,
                                      const objects::ObjectId& id) {
  const std::string path = store.path(id);
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular() || info->size > maximumLooseObjectFileBytes) return Failf("invalid object file");

  auto file = storagefile::openStoreFile(path);
  if (!file) return Fail(file.error());
  Result<std::string> result = [&]() -> Result<std::string> {
    auto opened = file->Stat();
    if (!opened) return Fail(opened.error());
    if (opened->id != info->id) return Fail(storagefile::ErrFileChangedWhileOpening());
    return integrity_detail::Validate(*file, ctx, id);
  }();

  auto closed = file->Close();
  if (!closed) {
    if (!result) return Fail(Join({result.error(), closed.error()}));
    return Fail(closed.error());
  }
  return result;
}

}  // namespace quillomar::attachments
