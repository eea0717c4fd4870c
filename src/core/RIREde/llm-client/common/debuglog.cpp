#include "core/RIREde/llm-client/common/debuglog.h"

#include <fcntl.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/base/timefmt.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::llmclient {

namespace debuglog_detail {
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_mutex& PathMutex() {
  static std::shared_mutex mu;
  return mu;
}
std::string& PathValue() {
  static std::string path;
  return path;
}

bool Exists(const std::string& path) { return static_cast<bool>(platform::Lstat(path)); }

Status RotateLogIfNeeded(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) {
    if (IsNotFound(info.error())) return Ok();
    return Fail(info.error());
  }
  if (info->size < kLLMDebugLogRotateBytes) return Ok();
  for (int n = 2; n >= 1; --n) {
    const std::string from = path + "." + std::to_string(n);
    const std::string to = path + "." + std::to_string(n + 1);
    if (Exists(from)) {
      (void)platform::Remove(to);
      QUILLOMAR_TRY(platform::RenameReplace(from, to));
    }
  }
  (void)platform::Remove(path + ".1");
  return platform::RenameReplace(path, path + ".1");
}

// The record's members one per line when the record cannot be written as JSON (a value JSON cannot express).
std::string DiagnosticForm(const json::Value& record, const Error& err) {
  std::string out = "unencodable record (" + err.Message() + "):";
  for (const auto& m : record.Members()) {
    auto text = json::Write(m.value, json::kCompact);
    out += "\n  " + m.key + "=" + (text ? *text : "<" + text.error().Message() + ">");
  }
  return out;
}
}  // namespace debuglog_detail

bool IsLLMDebugMode() {
  const char* raw = std::getenv("LLM_DEBUG_MODE");
  if (raw == nullptr) return false;
  const std::string v = unicode::ToLower(TrimSpace(raw));
  return v == "true" || v == "1" || v == "yes" || v == "y" || v == "on";
}

void ConfigureLLMDebugLogPath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  std::string cleaned = trimmed.empty() ? std::string() : platform::CleanPath(trimmed);
  std::unique_lock lock(debuglog_detail::PathMutex());
  debuglog_detail::PathValue() = std::move(cleaned);
}

std::string llmDebugLogPath() {
  std::shared_lock lock(debuglog_detail::PathMutex());
  return debuglog_detail::PathValue();
}

std::string llmDebugTimestamp() { return FormatRFC3339Fixed9(Time::Now()); }

void writeLLMDebugLog(const json::Value& record) {
  if (!IsLLMDebugMode()) return;
  std::lock_guard lock(debuglog_detail::WriteMutex());
  const std::string path = llmDebugLogPath();
  if (path.empty()) return;
  (void)platform::MkdirAll(platform::DirName(path), 0755);
  (void)debuglog_detail::RotateLogIfNeeded(path);
  auto file = platform::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file) return;
  constexpr json::Style kRecordStyle{true, true, "  ", false};
  auto body = json::Write(record, kRecordStyle);
  std::string entry = "\n-----\n" + llmDebugTimestamp() + "\n";
  entry += body ? *body : debuglog_detail::DiagnosticForm(record, body.error());
  entry += "\n";
  (void)file->WriteAll(entry);
  (void)file->Close();
}

}  // namespace quillomar::llmclient
