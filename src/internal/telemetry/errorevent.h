// One event of the error-reporting service, as the reporter builds it and the scrubber trims it. The wire names of
// the fields are those of the service's event format (see errorreport.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/timefmt.h"
#include "core/json/json.h"

namespace quillomar::telemetry {

struct StackFrame {
  std::string function;
  std::string module;
  std::string filename;
  std::string absPath;
  std::string package;
  int64_t lineno = 0;
  int64_t colno = 0;
  bool inApp = false;
  std::vector<std::string> preContext;
  std::string contextLine;
  std::vector<std::string> postContext;
  json::Value vars;  // null when none
};

struct Stacktrace {
  std::vector<StackFrame> frames;
};

struct ExceptionInfo {
  std::string type;
  std::string value;
  std::string module;
  std::optional<Stacktrace> stacktrace;
};

struct ThreadInfo {
  std::string name;
  std::optional<Stacktrace> stacktrace;
};

struct UserInfo {
  std::string id;
  std::string email;
  std::string username;
  std::string ipAddress;
  std::string name;
};

struct ErrorEvent {
  std::string eventID;
  Time timestamp;
  std::string level = "error";
  std::string platform = "native";
  std::string logger;
  std::string serverName;
  std::string release;
  std::string environment;
  std::string message;
  std::string transaction;
  std::map<std::string, std::string> tags;
  std::map<std::string, json::Value> contexts;
  UserInfo user;
  std::vector<ExceptionInfo> exceptions;
  std::vector<ThreadInfo> threads;
  std::vector<std::string> fingerprint;
  json::Value breadcrumbs;  // null when none
  json::Value modules;
  json::Value request;
  std::vector<std::string> attachments;  // names of attached files
};

// The event in the service's JSON form.
std::string EncodeErrorEvent(const ErrorEvent& e);

}  // namespace quillomar::telemetry
