// Image references of chat messages turned into the forms model providers accept: a data URL
// ("data:<media type>;base64,<standard base64>") or bare base64 text.
//
// An image reference is a local file path, a web address, a data URL, or a chat image reference
// quillomar-chat-image://SESSION/NAME naming the file NAME in session SESSION's directory of the chat image cache.
// SESSION and NAME are percent-decoded twice (once as URL parts, once more) and each must then be one path element
// (not empty, ".", "..", and without "/", "\" or NUL), so a reference can never name a file outside its session's
// directory. Files are read only when they are regular files of at most kMaxImageFileBytes: a FIFO, a device or a
// directory is refused without blocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace quillomar::utils {

// The largest image file read (larger than any model provider accepts in one image).
inline constexpr int64_t kMaxImageFileBytes = int64_t{32} << 20;

// Fails a read of a file larger than kMaxImageFileBytes (wrapped with the path).
const Error& ErrImageFileTooLarge();  // "image file exceeds allowed size limit"

// Sets the process-wide chat image cache root: white space trimmed, then cleaned lexically; an empty text unsets it.
// Safe to call while references are being resolved.
void ConfigureChatImageCacheRoot(std::string_view dir);
// The root, or "chat image cache root is not configured".
Result<std::string> ChatImageCacheRoot();
// The root joined with the trimmed session identity. Failures: "sessionID is required", the root's error, or
// "sessionID must be a single path element".
Result<std::string> ChatImageSessionDir(std::string_view sessionID);

struct ChatImageRef {
  std::string sessionID;
  std::string fileName;
};

// Whether the trimmed text parses as a URL whose scheme is quillomar-chat-image (any letter case).
bool IsChatImageRef(std::string_view text);
// Failures: the URL parser's error; "unsupported chat image ref scheme: %s" (the scheme lower-cased); a
// percent-decoding error; "invalid chat image ref" when the session or the name is empty or not one path element.
Result<ChatImageRef> ParseChatImageRef(std::string_view text);
// The file a chat image reference names: the session's directory joined with the file name.
Result<std::string> ResolveChatImageRefToPath(std::string_view text);

// Web addresses ("http://", "https://") and data URLs ("data:") are returned as they are (trimmed); a chat image
// reference or a file path is read and returned as a data URL. Blank text fails with "image path or URL is required".
Result<std::string> ResolveImagePathOrURLToDataURL(std::string_view text);
// The file as a data URL. The media type comes from the content (the image signatures of WHATWG MIME sniffing),
// else from the extension; neither gives "unsupported image file: %s" with the trimmed path. Blank text fails with
// "file path is required".
Result<std::string> LoadFileToDataURL(std::string_view path);
// Standard base64 of the bytes of a data URL, of the file a chat image reference names, or of a file path. Blank
// text fails with "invalid argument" (EINVAL). No media type is checked.
Result<std::string> LoadFileToBase64String(std::string_view text);
// LoadFileToBase64String of each text, in order; the first failure ends it.
Result<std::vector<std::string>> EncodeBase64Images(const std::vector<std::string>& texts);

struct DataURL {
  std::string mediaType;
  std::string data;  // the decoded bytes
};

// Parses "data:<media type>;base64,<standard base64 with padding>". Failures: "expected data URL",
// "invalid data URL" (no comma), "expected base64 data URL", or the base64 decoding error. An empty media type is
// "application/octet-stream".
Result<DataURL> ParseBase64DataURL(std::string_view text);

// The image media type that the first 512 bytes of content show (GIF, PNG, JPEG, BMP, WebP, Windows icon or
// cursor), or empty.
std::string_view SniffImageMediaType(std::string_view content);
// The image media type of the path's extension (letter case ignored), or empty.
std::string_view ImageMediaTypeByExtension(std::string_view path);

}  // namespace quillomar::utils
