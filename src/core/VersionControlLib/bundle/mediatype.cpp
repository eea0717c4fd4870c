// Media types derived from file names for bundle files handed in without one.
//
// The media type is part of the bundle tree, and so of the bundle's id: two devices that derive different types for
// the same file give the same files different ids. The table is therefore the program's own and never the system's
// registrations, which differ between machines. It covers the kinds of files bundles carry (text and markup, source
// code and scripts, configuration, images, fonts, audio, video, documents and archives) with their registered types
// (IANA), and for source code without a registered type the x- types that common system tables use. Extensions that
// common tables read in more than one way (".ts": TypeScript or a video stream) are left out and get the fallback.
// Values carry no parameters. Changing a row changes the ids of new bundles that rely on it; stored trees keep the
// types they were written with.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VersionControlLib/bundle/bundletree.h"

namespace quillomar::bundle {

namespace mediatype_detail {

struct Row {
  std::string_view extension;  // lower case, with its "."
  std::string_view mediaType;
};

// The fixed rows, which every device agrees on and which come before the table.
constexpr std::array<Row, 7> kFixed{{
    {".js", "text/javascript"},
    {".cjs", "text/javascript"},
    {".mjs", "text/javascript"},
    {".md", "text/markdown"},
    {".py", "text/x-python"},
    {".json", "application/json"},
    {".lock", "application/json"},
}};

// Sorted by extension bytes (a test checks it) for the binary search.
constexpr std::array<Row, 55> kTable{{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".c", "text/x-csrc"},
    {".cc", "text/x-c++src"},
    {".cpp", "text/x-c++src"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".cxx", "text/x-c++src"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".h", "text/x-chdr"},
    {".hpp", "text/x-c++hdr"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar"},
    {".java", "text/x-java"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".jsonld", "application/ld+json"},
    {".markdown", "text/markdown"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".pl", "text/x-perl"},
    {".png", "image/png"},
    {".rb", "application/x-ruby"},
    {".rtf", "application/rtf"},
    {".sh", "text/x-sh"},
    {".sql", "application/sql"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tex", "text/x-tex"},
    {".text", "text/plain"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".toml", "application/toml"},
    {".tsv", "text/tab-separated-values"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".vcf", "text/vcard"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "application/xml"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
}};

// The extension of the last path component: from its last "." to the end, or empty.
std::string_view Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view TableType(std::string_view ext) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), ext,
                             [](const Row& row, std::string_view e) { return row.extension < e; });
  if (it != kTable.end() && it->extension == ext) return it->mediaType;
  return {};
}

}  // namespace mediatype_detail

// Exposed for the table's own test.
std::vector<std::pair<std::string_view, std::string_view>> bundleMediaTypeTable() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& row : mediatype_detail::kTable) out.emplace_back(row.extension, row.mediaType);
  return out;
}

std::string derivedMediaType(std::string_view path) {
  using namespace mediatype_detail;
  const std::string_view raw = Extension(path);
  if (raw.empty()) return std::string(defaultBundleMediaType);
  const std::string ext = bundlePathLower(raw);
  for (const Row& row : kFixed) {
    if (row.extension == ext) return std::string(row.mediaType);
  }
  const std::string_view found = TableType(ext);
  return std::string(found.empty() ? defaultBundleMediaType : found);
}

}  // namespace quillomar::bundle
