// The runnable definition record shared by document Parsers, Views and tool definitions: which runtime runs it, its
// code or prompt, the schemas of its input and result, its limits and its execution policy. Members that may be
// absent are left out of the JSON when empty, except `policy`, which is always written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/DefinitionCoreLib/llmpolicy.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::definitioncore {

// One Python function a definition offers as a tool.
struct PythonFunction {
  std::string Name;            // "name"
  std::string Description;     // "description"
  json::Value InputSchema;     // "inputSchema": an object or null
  std::string PythonCode;      // "pythonCode"
  int64_t TimeoutSeconds = 0;  // "timeoutSeconds"

  friend bool operator==(const PythonFunction&, const PythonFunction&) = default;
};
void ToJSON(json::Writer& w, const PythonFunction& f);
Status FromJSON(const json::Value& v, PythonFunction& f, const json::DecodeOptions& options);

struct ExecutionPolicy {
  std::string InteractionMode;  // "interactionMode"
  std::string Filesystem;       // "filesystem"
  std::string Approval;         // "approval"

  friend bool operator==(const ExecutionPolicy&, const ExecutionPolicy&) = default;
};
void ToJSON(json::Writer& w, const ExecutionPolicy& p);
Status FromJSON(const json::Value& v, ExecutionPolicy& p, const json::DecodeOptions& options);

// JSON keys in this order: kind, inputSchema, defaultInput, pythonCode, pythonFiles, prompt, pythonFunctions,
// capabilityPolicy, timeoutSeconds, resultSchema, llmPolicy, policy. The three schema-like members are JSON objects
// or null (absent); free-form objects are written with their members sorted by key.
struct DefinitionCore {
  std::string Kind;
  json::Value InputSchema;
  json::Value DefaultInput;
  std::string PythonCode;
  std::map<std::string, std::string> PythonFiles;  // module path -> module source
  std::string Prompt;
  std::vector<PythonFunction> PythonFunctions;
  std::string CapabilityPolicy;
  int64_t TimeoutSeconds = 0;
  json::Value ResultSchema;
  std::optional<LLMExecutionPolicy> LLMPolicy;
  ExecutionPolicy Policy;

  friend bool operator==(const DefinitionCore&, const DefinitionCore&) = default;
};
void ToJSON(json::Writer& w, const DefinitionCore& d);
// Refuses undeclared members and schema-like members that are neither objects nor null.
Status FromJSON(const json::Value& v, DefinitionCore& d, const json::DecodeOptions& options);

}  // namespace quillomar::definitioncore
