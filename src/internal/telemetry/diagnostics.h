// The diagnostics bundle: one ZIP archive, built in memory, with a description of the installation, the tail of every
// file in the log directory and up to two minidumps of the most recent system crashes. Entries, all Deflate, in order:
//   about.txt                  seven "label: value" lines: app, release, os, device, user, team, created
//   <log file name>            the last 8 MiB of each regular file of the log directory except crash.reported,
//                              in ascending byte order of the names
//   minidump/<dump file name>  at most two dumps of at most 4 MiB each
//   minidumps.txt              one note per dump considered, when there is any
// Nothing in the bundle is scrubbed: it leaves the machine only when the person asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "internal/telemetry/logs.h"

namespace quillomar::telemetry {

inline constexpr int64_t kMaxLogTailBytes = 8 * 1024 * 1024;
inline constexpr int64_t kMaxDumpBytes = 4 * 1024 * 1024;
inline constexpr int kMaxDumps = 2;

// The archive bytes, or "this app has no log folder" when the set is absent or has no directory.
Result<std::string> BuildDiagnostics(Logs* logs);
// The same with the minidump directory given (BuildDiagnostics uses bugcheckMinidumpDir).
Result<std::string> BuildDiagnosticsWith(Logs* logs, std::string_view minidumpDir);

// Adds a file's tail (at most kMaxLogTailBytes) as the entry name; a file that cannot be opened adds nothing.
using AddFileFunc = std::function<Status(std::string_view path, std::string_view entryName)>;
// Adds an entry with the given bytes.
using CreateEntryFunc = std::function<Status(std::string_view entryName, std::string_view data)>;

// Adds the dumps of the crashes in logDir's last-bugcheck.json, newest first, and minidumps.txt.
Status addBugcheckDumps(const AddFileFunc& addFile, const CreateEntryFunc& createEntry, std::string_view logDir,
                        std::string_view minidumpDir);

}  // namespace quillomar::telemetry
