// The one file of the telemetry library that includes libarchive.
#include "internal/telemetry/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/telemetry/bugcheck.h"
#include "internal/telemetry/build.h"
#include "internal/telemetry/fileutil.h"
#include "internal/telemetry/reporter.h"
#include "platform/fs.h"

namespace quillomar::telemetry {

namespace diagnostics_detail {

la_ssize_t OnArchiveWrite(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

class ZipWriter {
 public:
  Status Open() {
    a_.reset(archive_write_new());
    if (!a_) return Fail(Error("diagnostics bundle: cannot start the archive"));
    if (archive_write_set_format_zip(a_.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_.get(), 0) != ARCHIVE_OK ||
        archive_write_open(a_.get(), &out_, nullptr, &OnArchiveWrite, nullptr) != ARCHIVE_OK) {
      return Failure("start");
    }
    return Ok();
  }

  // Starts an entry of unknown length (the data descriptor follows it).
  Status Begin(std::string_view name) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), &archive_entry_free);
    if (!e) return Fail(Error("diagnostics bundle: cannot make an entry"));
    const std::string n(name);
    archive_entry_set_pathname_utf8(e.get(), n.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_mtime(e.get(), static_cast<time_t>(Time::Now().Unix()), 0);
    archive_entry_unset_size(e.get());
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return Failure("write entry header");
    return Ok();
  }

  Status Data(std::string_view data) {
    while (!data.empty()) {
      const la_ssize_t n = archive_write_data(a_.get(), data.data(), data.size());
      if (n <= 0) return Failure("write entry");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Status Entry(std::string_view name, std::string_view data) {
    QUILLOMAR_TRY(Begin(name));
    return Data(data);
  }

  Result<std::string> Finish() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return Failure("close");
    a_.reset();
    return std::move(out_);
  }

 private:
  tl::unexpected<Error> Failure(std::string_view what) {
    const char* msg = a_ ? archive_error_string(a_.get()) : nullptr;
    return Fail(Errorf("diagnostics bundle: %s: %s", what, msg != nullptr ? msg : "archive failure"));
  }

  std::unique_ptr<struct archive, ArchiveDeleter> a_;
  std::string out_;
};

Status AddTail(ZipWriter& zip, std::string_view path, std::string_view name) {
  auto f = platform::OpenFile(path, O_RDONLY, 0);
  if (!f) return Ok();
  if (auto info = f->Stat(); info && info->size > kMaxLogTailBytes) {
    if (::lseek(f->Fd(), info->size - kMaxLogTailBytes, SEEK_SET) < 0) {
      return Fail(PathErrno("seek", path, errno));
    }
  }
  QUILLOMAR_TRY(zip.Begin(name));
  std::vector<char> buf(256 << 10);
  int64_t left = kMaxLogTailBytes;
  while (left > 0) {
    auto n = f->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    QUILLOMAR_TRY(zip.Data(std::string_view(buf.data(), *n)));
    left -= static_cast<int64_t>(*n);
  }
  return Ok();
}

std::string BaseName(std::string_view path) {
  const size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace diagnostics_detail

Status addBugcheckDumps(const AddFileFunc& addFile, const CreateEntryFunc& createEntry, std::string_view logDir,
                        std::string_view minidumpDir) {
  using namespace diagnostics_detail;
  auto text = platform::ReadFile(platform::JoinPath(logDir, "last-bugcheck.json"));
  if (!text) return Ok();
  auto crashes = DecodeBugchecks(*text);
  if (!crashes || crashes->empty()) return Ok();
  std::stable_sort(crashes->begin(), crashes->end(), [](const Bugcheck& a, const Bugcheck& b) { return b.time < a.time; });

  std::vector<std::string> notes;
  struct Candidate {
    std::string name;
    Time modified;
  };
  std::vector<Candidate> candidates;
  if (!minidumpDir.empty()) {
    auto entries = platform::ListDirectorySorted(minidumpDir);
    if (!entries) {
      notes.push_back(Format("%s: not readable: %v", minidumpDir, entries.error()));
    } else {
      for (const auto& e : *entries) {
        auto info = platform::Lstat(platform::JoinPath(minidumpDir, e.name));
        if (!info || !info->IsRegular()) continue;
        candidates.push_back({e.name, Time::FromSysTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                          info->modTime))});
      }
    }
  }
  std::vector<std::string> handled;
  int added = 0;
  for (const Bugcheck& b : *crashes) {
    std::string path;
    for (const Candidate& c : candidates) {
      const auto before = b.time.Sub(c.modified);  // how long before the crash the dump was written
      if (before >= std::chrono::nanoseconds(0) && before <= std::chrono::minutes(30)) {
        path = platform::JoinPath(minidumpDir, c.name);
        break;
      }
    }
    if (path.empty()) path = b.dump;
    if (path.empty() || std::find(handled.begin(), handled.end(), path) != handled.end()) continue;
    handled.push_back(path);
    if (added >= kMaxDumps) {
      notes.push_back(Format("%s: skipped, already %d dumps", path, added));
      continue;
    }
    auto info = platform::Stat(path);
    if (!info) {
      notes.push_back(Format("%s: not readable: %v", path, info.error()));
      continue;
    }
    if (!info->IsRegular() || info->size > kMaxDumpBytes) {
      notes.push_back(Format("%s: skipped, %d bytes (limit %d)", path, info->size, kMaxDumpBytes));
      continue;
    }
    if (auto probe = platform::OpenFile(path, O_RDONLY, 0); !probe) {
      notes.push_back(Format("%s: not readable: %v", path, probe.error()));
      continue;
    }
    const std::string entry = "minidump/" + BaseName(path);
    QUILLOMAR_TRY(addFile(path, entry));
    ++added;
    notes.push_back(Format("%s: added as %s", path, entry));
  }
  if (notes.empty()) return Ok();
  std::string body;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) body += "\n";
    body += notes[i];
  }
  body += "\n";
  return createEntry("minidumps.txt", body);
}

Result<std::string> BuildDiagnosticsWith(Logs* logs, std::string_view minidumpDir) {
  using namespace diagnostics_detail;
  if (logs == nullptr || logs->Dir().empty()) return Fail(Error("this app has no log folder"));
  logs->Printf("INFO", "diagnostics bundle requested");
  auto entries = platform::ListDirectorySorted(logs->Dir());
  if (!entries) return Fail(std::move(entries).error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.kind == platform::FileKind::kRegular && e.name != "crash.reported") names.push_back(e.name);
  }
  ZipWriter zip;
  QUILLOMAR_TRY(zip.Open());
  auto r = CurrentReporter();
  std::string about;
  about += "app: " + AppVersion() + "\n";
  about += "release: " + ReleaseText() + "\n";
  about += "os: " + std::string(kPlatform) + "\n";
  about += "device: " + (r ? r->DeviceID() : std::string()) + "\n";
  about += "user: " + (r ? r->UserID() : std::string()) + "\n";
  about += "team: " + (r ? r->TeamID() : std::string()) + "\n";
  about += "created: " + FormatRFC3339(Time::Now().UTC()) + "\n";
  QUILLOMAR_TRY(zip.Entry("about.txt", about));
  for (const auto& name : names) QUILLOMAR_TRY(AddTail(zip, platform::JoinPath(logs->Dir(), name), name));
  QUILLOMAR_TRY(addBugcheckDumps([&](std::string_view path, std::string_view entry) { return AddTail(zip, path, entry); },
                                 [&](std::string_view entry, std::string_view data) { return zip.Entry(entry, data); },
                                 logs->Dir(), minidumpDir));
  return zip.Finish();
}

Result<std::string> BuildDiagnostics(Logs* logs) { return BuildDiagnosticsWith(logs, bugcheckMinidumpDir()); }

}  // namespace quillomar::telemetry
