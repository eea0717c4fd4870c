#include "core/UtilsLib/utils/imagedata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/base64.h"
#include "testing/tempdir.h"

namespace quillomar::utils {
namespace imagedata_test {

const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class ImageDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureChatImageCacheRoot(Root());
    std::filesystem::create_directories(dir_.Path("cache/chat-images/s1"));
  }
  void TearDown() override { ConfigureChatImageCacheRoot(""); }

  // Writes the file and returns its path.
  std::string Write(const std::string& rel, const std::string& content) {
    dir_.WriteText(rel, content);
    return dir_.Path(rel);
  }

  std::string Root() const { return dir_.Path("cache/chat-images"); }

  testing::TempDir dir_{"imagedata-test"};
};

TEST_F(ImageDataTest, CacheRootConfiguration) {
  ConfigureChatImageCacheRoot("  \t");
  EXPECT_EQ(ChatImageCacheRoot().error().Message(), "chat image cache root is not configured");
  EXPECT_EQ(ResolveChatImageRefToPath("quillomar-chat-image://s1/a.png").error().Message(),
            "chat image cache root is not configured");
  EXPECT_EQ(ChatImageSessionDir("s1").error().Message(), "chat image cache root is not configured");

  ConfigureChatImageCacheRoot("  /home/./cache//chat-images/x/../  ");
  EXPECT_EQ(*ChatImageCacheRoot(), "/home/cache/chat-images");
  EXPECT_EQ(*ChatImageSessionDir(" s1 "), "/home/cache/chat-images/s1");
  EXPECT_EQ(*ResolveChatImageRefToPath("quillomar-chat-image://s1/a.png"), "/home/cache/chat-images/s1/a.png");
  EXPECT_EQ(ChatImageSessionDir("  ").error().Message(), "sessionID is required");
  for (const char* bad : {"..", ".", "a/b", "../x", "a\\b"}) {
    EXPECT_EQ(ChatImageSessionDir(bad).error().Message(), "sessionID must be a single path element") << bad;
  }
  ConfigureChatImageCacheRoot("relative/../cache");
  EXPECT_EQ(*ResolveChatImageRefToPath("quillomar-chat-image://s1/a.png"), "cache/s1/a.png");
}

TEST_F(ImageDataTest, ParsingChatImageRefs) {
  struct Case {
    const char* text;
    const char* session;  // nullptr: fails
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"quillomar-chat-image://s1/a.png", "s1", "a.png", nullptr},
      {"  QUILLOMAR-Chat-Image://s1/a.png\n", "s1", "a.png", nullptr},
      {"quillomar-chat-image://s1/a%2520b.png", "s1", "a b.png", nullptr},  // decoded twice
      {"quillomar-chat-image://s1/a%20b.png", "s1", "a b.png", nullptr},
      {"quillomar-chat-image://s1/a.png?x=1#frag", "s1", "a.png", nullptr},
      {"quillomar-chat-image://s%25C3%25A9/a.png", "s\xc3\xa9", "a.png", nullptr},
      {"quillomar-chat-image://s1/", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image:///a.png", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image:s1/a.png", nullptr, nullptr, "invalid chat image ref"},
      {"file:///tmp/a.png", nullptr, nullptr, "unsupported chat image ref scheme: file"},
      {"HTTPS://host/a.png", nullptr, nullptr, "unsupported chat image ref scheme: https"},
      // Names that would leave the session's directory once decoded.
      {"quillomar-chat-image://s1/..%252F..%252Fsecret", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://s1/..%2F..%2Fsecret", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://s1/../../secret", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://s1/%252E%252E", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://s1/sub/a.png", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://s1//a.png", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://s1/a%255Cb.png", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://s1/a%2500", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://%252E%252E/a.png", nullptr, nullptr, "invalid chat image ref"},
      {"quillomar-chat-image://../a.png", nullptr, nullptr, "invalid chat image ref"},
      // Decoding failures, in the URL and in the second decoding.
      {"quillomar-chat-image://s1/a%zz", nullptr, nullptr,
       "parse \"quillomar-chat-image://s1/a%zz\": invalid URL escape \"%zz\""},
      {"quillomar-chat-image://s1/a%25zz", nullptr, nullptr, "invalid URL escape \"%zz\""},
      {"quillomar-chat-image://s 1/a.png", nullptr, nullptr,
       "parse \"quillomar-chat-image://s 1/a.png\": invalid character \" \" in host name"},
      {"quillomar-chat-image://s1/a\x01.png", nullptr, nullptr,
       "parse \"quillomar-chat-image://s1/a\\x01.png\": invalid control character in URL"},
      {"://s1/a.png", nullptr, nullptr, "parse \"://s1/a.png\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = ParseChatImageRef(c.text);
    if (c.session != nullptr) {
      ASSERT_TRUE(ref.has_value()) << ref.error().Message();
      EXPECT_EQ(ref->sessionID, c.session);
      EXPECT_EQ(ref->fileName, c.name);
      EXPECT_TRUE(IsChatImageRef(c.text));
      EXPECT_EQ(*ResolveChatImageRefToPath(c.text), Root() + "/" + c.session + "/" + c.name);
    } else {
      ASSERT_FALSE(ref.has_value());
      EXPECT_EQ(ref.error().Message(), c.error);
      EXPECT_FALSE(ResolveChatImageRefToPath(c.text).has_value());
    }
  }
  EXPECT_FALSE(IsChatImageRef("/tmp/a.png"));
  EXPECT_FALSE(IsChatImageRef("quillomar-chat-image://s 1/a.png"));
  EXPECT_TRUE(IsChatImageRef("quillomar-chat-image:///a.png"));  // a chat image ref, though not a valid one
}

TEST_F(ImageDataTest, MediaTypeFromContentThenExtension) {
  const std::string svg = Write("x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_EQ(*LoadFileToDataURL(svg), "data:image/svg+xml;base64," + Base64Encode(std::string_view(
                                         "<svg xmlns=\"http://www.w3.org/2000/svg\"/>")));
  const std::string png = Write("photo.dat", kPNG);
  EXPECT_EQ(*LoadFileToDataURL("  " + png + " "), "data:image/png;base64," + Base64Encode(kPNG));
  // Content wins over the extension.
  const std::string gifNamedPng = Write("really-a-gif.png", "GIF89a....");
  EXPECT_EQ(*LoadFileToDataURL(gifNamedPng), "data:image/gif;base64," + Base64Encode(std::string_view("GIF89a....")));
  const std::string notes = Write("notes.txt", "just text");
  EXPECT_EQ(LoadFileToDataURL(notes).error().Message(), "unsupported image file: " + notes);
  EXPECT_EQ(LoadFileToDataURL(" ").error().Message(), "file path is required");
  auto missing = LoadFileToDataURL(dir_.Path("none.png"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + dir_.Path("none.png") + ": no such file or directory");

  using namespace std::string_literals;
  struct Sniff {
    std::string content;
    const char* type;
  };
  const Sniff sniffs[] = {
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", ""},
      {kPNG, "image/png"},
      {"\x89PNG\r\n\x1a", ""},  // one byte short
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"\xff\xd8\xfe", ""},
      {"BMxxxx", "image/bmp"},
      {"RIFF\x12\x34\x56\x78WEBPVP8 ", "image/webp"},  // the size field is masked out
      {"RIFF\x12\x34\x56\x78WAVEfmt ", ""},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"\0\0\2\0\1\0"s, "image/x-icon"},
      {"\0\0\3\0"s, ""},
      {" GIF89a", ""},  // signatures are at the start only
      {"", ""},
  };
  for (const auto& s : sniffs) EXPECT_EQ(SniffImageMediaType(s.content), s.type) << Quote(s.content);
  // Only the first 512 bytes are looked at (all signatures sit at the start, so this is about not reading more).
  EXPECT_EQ(SniffImageMediaType(kPNG + std::string(10000, 'x')), "image/png");

  struct Ext {
    const char* path;
    const char* type;
  };
  const Ext exts[] = {
      {"a.png", "image/png"},        {"A.JPG", "image/jpeg"},      {"dir/b.JpEg", "image/jpeg"},
      {"c.gif", "image/gif"},        {"d.bmp", "image/bmp"},       {"e.webp", "image/webp"},
      {"f.tif", "image/tiff"},       {"g.TIFF", "image/tiff"},     {"h.svg", "image/svg+xml"},
      {".png", "image/png"},         {"x.png.txt", ""},            {"dir.png/file", ""},
      {"dir.png\\file", ""},         {"noext", ""},                {"x.ico", ""},
      {"x.", ""},
  };
  for (const auto& e : exts) EXPECT_EQ(ImageMediaTypeByExtension(e.path), e.type) << e.path;
}

TEST_F(ImageDataTest, OnlyRegularFilesWithinTheCapAreRead) {
  // A FIFO would block a plain read forever: it is refused at once.
  const std::string fifo = dir_.Path("cache/chat-images/s1/pipe.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadFileToDataURL(fifo).error().Message(), "file is not regular: " + fifo);
  EXPECT_EQ(LoadFileToBase64String("quillomar-chat-image://s1/pipe.png").error().Message(),
            "file is not regular: " + fifo);
  EXPECT_EQ(ResolveImagePathOrURLToDataURL(dir_.path()).error().Message(), "file is not regular: " + dir_.path());

  // A file at the cap reads; one byte more fails (sparse files: nothing is written to disk).
  const std::string atCap = dir_.Path("at-cap.png");
  const std::string overCap = dir_.Path("over-cap.png");
  ASSERT_EQ(truncate(Write("at-cap.png", kPNG).c_str(), kMaxImageFileBytes), 0);
  ASSERT_EQ(truncate(Write("over-cap.png", kPNG).c_str(), kMaxImageFileBytes + 1), 0);
  auto ok = LoadFileToBase64String(atCap);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->size(), static_cast<size_t>((kMaxImageFileBytes + 2) / 3 * 4));
  auto tooLarge = LoadFileToDataURL(overCap);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_TRUE(Is(tooLarge.error(), ErrImageFileTooLarge()));
  EXPECT_EQ(tooLarge.error().Message(), "read " + overCap + ": image file exceeds allowed size limit");
}

TEST_F(ImageDataTest, ResolvingPathsAndURLs) {
  const std::string png = Write("cache/chat-images/s1/a b.png", kPNG);
  const std::string dataURL = "data:image/png;base64," + Base64Encode(kPNG);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"  https://example.com/a.png ", "https://example.com/a.png"},
      {"http://example.com/a.png", "http://example.com/a.png"},
      {"data:image/png;base64,QUJD", "data:image/png;base64,QUJD"},
      {"quillomar-chat-image://s1/a%2520b.png", dataURL},
      {png, dataURL},
  };
  for (const auto& c : cases) {
    auto got = ResolveImagePathOrURLToDataURL(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(ResolveImagePathOrURLToDataURL(" \n").error().Message(), "image path or URL is required");
  // Letter case matters for the pass-through prefixes: this is taken as a file path.
  EXPECT_TRUE(IsNotFound(ResolveImagePathOrURLToDataURL("HTTPS://example.com/a.png").error()));
  EXPECT_EQ(ResolveImagePathOrURLToDataURL("quillomar-chat-image://s1/..%252Fx.png").error().Message(),
            "invalid chat image ref");
}

TEST_F(ImageDataTest, DataURLs) {
  struct Case {
    const char* text;
    const char* type;  // nullptr: fails
    const char* data;
    const char* error;
  };
  const Case cases[] = {
      {"data:;base64,QUJD", "application/octet-stream", "ABC", nullptr},
      {" data:image/png;base64,QUJD ", "image/png", "ABC", nullptr},
      {"data: image/png ;base64,QUJD", "image/png", "ABC", nullptr},
      {"data:image/png;base64;x=y,QUJD", "image/png;base64;x=y", "ABC", nullptr},
      {"data:image/png;base64,", "image/png", "", nullptr},
      {"data:image/png,QUJD", nullptr, nullptr, "expected base64 data URL"},
      {"data:image/png;BASE64,QUJD", nullptr, nullptr, "expected base64 data URL"},
      {"data:image/png;base64QUJD", nullptr, nullptr, "invalid data URL"},
      {"image/png;base64,QUJD", nullptr, nullptr, "expected data URL"},
      {"DATA:image/png;base64,QUJD", nullptr, nullptr, "expected data URL"},
      {"data:image/png;base64,QUJ", nullptr, nullptr, "illegal base64 data at input byte 3"},
      {"data:image/png;base64,QU-D", nullptr, nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseBase64DataURL(c.text);
    if (c.type != nullptr) {
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      EXPECT_EQ(url->mediaType, c.type);
      EXPECT_EQ(url->data, c.data);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().Message(), c.error);
    }
  }
}

TEST_F(ImageDataTest, Base64OfDataURLsRefsAndFiles) {
  Write("cache/chat-images/s1/a.png", kPNG);
  const std::string text = Write("notes.txt", "no media type is checked");
  EXPECT_EQ(*LoadFileToBase64String("data:;base64,QUJD"), "QUJD");
  EXPECT_EQ(*LoadFileToBase64String("data:image/png;base64,QUJD\r\n"), "QUJD");
  EXPECT_EQ(*LoadFileToBase64String(" quillomar-chat-image://s1/a.png "), Base64Encode(kPNG));
  EXPECT_EQ(*LoadFileToBase64String(text), Base64Encode(std::string_view("no media type is checked")));
  auto blank = LoadFileToBase64String("   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "invalid argument");
  EXPECT_EQ(blank.error().Errno(), EINVAL);
  // A web address is not fetched: it is taken as a file path.
  auto web = LoadFileToBase64String("https://example.com/a.png");
  ASSERT_FALSE(web.has_value());
  EXPECT_TRUE(IsNotFound(web.error()));
  EXPECT_EQ(LoadFileToBase64String("data:image/png,QUJD").error().Message(), "expected base64 data URL");

  EXPECT_TRUE(EncodeBase64Images({})->empty());
  auto all = EncodeBase64Images({"data:;base64,QUJD", "quillomar-chat-image://s1/a.png", text});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"QUJD", Base64Encode(kPNG),
                                            Base64Encode(std::string_view("no media type is checked"))}));
  auto firstFailure = EncodeBase64Images({"data:;base64,QUJD", dir_.Path("missing.png"), "data:x"});
  ASSERT_FALSE(firstFailure.has_value());
  EXPECT_TRUE(IsNotFound(firstFailure.error()));
}

}  // namespace imagedata_test
}  // namespace quillomar::utils
