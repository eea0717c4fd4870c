#include "core/PortableContractLib/model/foldersettings.h"

#include <set>

#include "core/base/utf8.h"

namespace quillomar::portable {
namespace foldersettings_impl {

bool EscapesDoveza(std::string_view exclusion) {
  while (!exclusion.empty() && exclusion.front() == '/') exclusion.remove_prefix(1);
  while (!exclusion.empty() && exclusion.back() == '/') exclusion.remove_suffix(1);
  for (;;) {
    const size_t slash = exclusion.find('/');
    const std::string_view segment = exclusion.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    exclusion.remove_prefix(slash + 1);
  }
}

}  // namespace foldersettings_impl

Result<Summary> validateFolderSettings(std::string_view payload, std::string_view refIdentity) {
  FolderSettingsDefinition settings;
  QUILLOMAR_TRY(DecodeStrict(payload, settings));
  QUILLOMAR_TRY(ValidateIdentity(settings.ID, refIdentity));
  const std::vector<std::string> none;
  const std::vector<std::string>& exclusions = settings.SandboxExclusions ? *settings.SandboxExclusions : none;
  if (settings.FormatVersion != 1 || exclusions.size() > kMaxSandboxExclusions) {
    return Fail(Error("portable Doveza settings contract is invalid"));
  }
  const std::string& adding = settings.SkillOrMCPAdding;
  if (!adding.empty() && adding != "off" && adding != "folder" && adding != "trusted" && adding != "internet") {
    return Fail(Error("portable Doveza Skill and MCP adding setting is invalid"));
  }
  std::set<std::string_view> seen;
  for (const std::string& e : exclusions) {
    if (e.empty() || TrimSpace(e).size() != e.size() || e.size() > kMaxSandboxExclusionBytes || e.front() == '!' ||
        e.find_first_of("\\:") != std::string::npos) {
      return Fail(Error("portable Doveza sandbox exclusion is invalid"));
    }
    if (foldersettings_impl::EscapesDoveza(e)) return Fail(Error("portable Doveza sandbox exclusion escapes the Doveza"));
    if (!seen.insert(e).second) return Fail(Error("portable Doveza sandbox exclusion is duplicated"));
  }
  Summary summary;
  summary.Domain = "folder-settings";
  summary.Identity = settings.ID;
  summary.Kind = "definition";
  return summary;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(FolderSettingsDefinition)

}  // namespace quillomar::portable
