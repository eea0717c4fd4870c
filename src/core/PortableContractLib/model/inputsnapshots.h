// Input snapshots: the Doveza files a run read, pinned to the commit they were read at, each with its path, content
// digest, size and whether its content was stored as a file object ("object") or left to be read later ("deferred").
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

struct InputFile {
  std::string Path;
  std::string ContentHash;
  int64_t SizeBytes = 0;
  std::string Storage;  // "object" or "deferred"
  std::string ObjectID;
};
constexpr auto FieldsOf(RecordTag<InputFile>) {
  return FieldTable{Field("path", &InputFile::Path), Field("contentHash", &InputFile::ContentHash),
                    Field("sizeBytes", &InputFile::SizeBytes), Field("storage", &InputFile::Storage),
                    FieldOmitEmpty("objectId", &InputFile::ObjectID)};
}

struct InputSnapshot {
  int64_t Version = 0;
  std::string BaseCommitID;
  std::vector<InputFile> Files;
};
constexpr auto FieldsOf(RecordTag<InputSnapshot>) {
  return FieldTable{Field("version", &InputSnapshot::Version), Field("baseCommitId", &InputSnapshot::BaseCommitID),
                    Field("files", &InputSnapshot::Files)};
}

// `confirmed`: the snapshot belongs to a submitted Outcome whose inputs must all be stored, so no file may be
// deferred. Failures: "invalid input snapshot identity or size", "invalid or duplicate input file", "materialized
// input requires a file object", "deferred input cannot be confirmed or reference an object", "invalid input storage
// kind".
Status ValidateInputSnapshot(const InputSnapshot& snapshot, bool confirmed);

QUILLOMAR_PORTABLE_RECORD_EXTERN(InputFile)
QUILLOMAR_PORTABLE_RECORD_EXTERN(InputSnapshot)

}  // namespace quillomar::portable
