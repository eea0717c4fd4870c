// The model request debug log: while LLM_DEBUG_MODE is on, every model request, response and streaming failure is
// appended to one text file for people who debug provider exchanges.
//
// Each entry: "\n", "-----\n", the local time in RFC 3339 with nine fraction digits and "\n", the record as JSON
// (keys sorted, two blanks per level) and "\n". Before each write a file of 10 MiB or more is rotated: ".2" moves to
// ".3", ".1" to ".2" and the file to ".1" (the old ".3" is dropped).
//
// No failure of the log reaches a caller: no path, no directory, no file, rotation and write errors all end the write
// silently. Writers of one process take turns under one lock; the path has a read-write lock of its own.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace quillomar::llmclient {

inline constexpr int64_t kLLMDebugLogRotateBytes = 10 * 1024 * 1024;

// Whether LLM_DEBUG_MODE, trimmed and lower-cased, is "true", "1", "yes", "y" or "on"; read again at every call.
bool IsLLMDebugMode();
// Stores the path trimmed and lexically cleaned; a blank path leaves the log unconfigured.
void ConfigureLLMDebugLogPath(std::string_view path);
std::string llmDebugLogPath();
// Appends one record (a JSON object) when debug mode is on and a path is configured.
void writeLLMDebugLog(const json::Value& record);
// The local time of now as the records and entries show it.
std::string llmDebugTimestamp();

}  // namespace quillomar::llmclient
