// The desktop's proxy settings, read for the proxy resolver: three calls over the platform's facilities.
//
// On Linux the settings come from GSettings "org.gnome.system.proxy" (through GIO):
//   mode "manual" -> proxy "http=h:p;https=h:p;socks=h:p" from the non-empty hosts of the http, https and socks child
//                    schemas, bypass = "ignore-hosts" joined with ","
//   mode "auto"   -> the "autoconfig-url" as the script address, or automatic detection when it is empty
//   mode "none"   -> no settings
// Without the schema (CI machines, other desktops) reading fails and the resolver goes direct. Scripts are detected
// and evaluated through libproxy, loaded at run time; without it evaluation fails with ScriptError code
// kScriptUnsupported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::platform::proxysettings {

struct Settings {
  bool autoDetect = false;
  std::string autoConfigURL;
  std::string proxy;   // proxy-list notation
  std::string bypass;  // bypass-list notation
};

// Codes of script failures that mean "this script cannot be used" rather than "the facility is broken": the key is
// then answered directly for a while and a manual list, when set, is used instead.
inline constexpr int kScriptBad = 12166;            // the script could not be downloaded or run
inline constexpr int kScriptUndetectable = 12178;   // no script could be found
inline constexpr int kScriptUnsupported = 12166;    // no script engine on this machine: treated as a bad script

struct ScriptError : ErrorDetail {
  int code = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<Settings> ReadSettings() = 0;
  // Finds a configuration script on the local network; answers its address.
  virtual Result<std::string> DetectScript() = 0;
  // Evaluates the script for a request address; answers proxy-list notation (empty: direct).
  virtual Result<std::string> EvaluateScript(const std::string& scriptURL, const std::string& requestURL) = 0;
};

// The GNOME backend. schemaDir, when set, is the only directory searched for compiled schemas (tests point it at an
// empty directory to see a machine without the schema).
std::unique_ptr<Backend> NewGnomeBackend(std::string schemaDir = "");

}  // namespace quillomar::platform::proxysettings
