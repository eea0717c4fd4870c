#include "core/PortableContractLib/model/systempackage.h"

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/patterns.h"

namespace quillomar::portable {
namespace systempackage_impl {

bool PortIs(const URL& url, std::string_view port) { return !url.HasPort || url.Port.empty() || url.Port == port; }

std::string LowerHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace systempackage_impl

bool OfficialDebianPackageURL(const URL* url) {
  using namespace systempackage_impl;
  if (url == nullptr || url->HasUserInfo) return false;
  const std::string host = LowerHost(url->Host);
  if (host == kDebianSnapshotHost) {
    return url->Scheme == "https" && PortIs(*url, "443") && MatchPattern(Pattern::kDebianArchivePath, url->Path);
  }
  if (host == kDebianDistributionHost || host == kDebianSecurityHost) {
    return (url->Scheme == "http" && PortIs(*url, "80")) || (url->Scheme == "https" && PortIs(*url, "443"));
  }
  return false;
}

Status SystemPackage::Validate(std::string_view expectedArchitecture) const {
  if (Name.empty() || Version.empty() || (Architecture != expectedArchitecture && Architecture != "all") ||
      DownloadBytes < 0 || DownloadBytes > kMaxSystemPackageDownloadBytes || InstalledBytes < 0) {
    return Fail(Error("invalid system package metadata"));
  }
  if (ProvidedByBase) {
    if (!URI.empty() || !SHA256.empty() || DownloadBytes != 0) {
      return Fail(Error("base-provided system package has downloadable metadata"));
    }
    return Ok();
  }
  if (SHA256.size() != 64 || DownloadBytes <= 0) return Fail(Error("incomplete system package download metadata"));
  if (!ValidHexDigest(SHA256)) return Fail(Error("invalid system package digest"));
  auto url = ParseURL(URI);
  if (!url || !OfficialDebianPackageURL(&*url)) return Fail(Error("system package has a non-Debian URI"));
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SystemPackage)

}  // namespace quillomar::portable
