// Test helpers of the updater: a fresh Ed25519 key pair to sign installers, and a loopback feed server.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "core/base/format.h"

namespace quillomar::updater::testing {

struct Signer {
  EVP_PKEY* pkey = nullptr;
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(pkey); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  std::string Public() const {
    std::string out(32, '\0');
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<uint8_t*>(out.data()), &n);
    return out;
  }
  std::string PublicText() const { return Base64Encode(Public()); }
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    std::string sig(64, '\0');
    size_t n = 64;
    EVP_DigestSign(md, reinterpret_cast<uint8_t*>(sig.data()), &n, reinterpret_cast<const uint8_t*>(msg.data()),
                   msg.size());
    EVP_MD_CTX_free(md);
    return Base64Encode(sig);
  }
};

// Serves "/feed.xml" and "/i/<name>" from memory; records the Range header of each installer request.
class FeedServer {
 public:
  enum class RangeMode { kHonour, kIgnore, kWrongPlace };

  FeedServer() {
    srv_.Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      res.set_content(feed_, "application/xml");
    });
    srv_.Get(R"(/i/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      ranges_.push_back(req.get_header_value("Range"));
      const std::string body = files_[req.matches[1]] + extra_;
      const std::string range = req.get_header_value("Range");
      // The server library answers a ranged request with 206 on its own; the other modes take that over.
      if (mode_ != RangeMode::kHonour) const_cast<httplib::Request&>(req).ranges.clear();
      if (!range.empty() && mode_ == RangeMode::kWrongPlace) {
        const size_t at = std::stoul(range.substr(6)) + 1;
        res.status = 206;
        res.set_header("Content-Range", Format("bytes %d-%d/%d", at, body.size() - 1, body.size()));
        res.body = body.substr(std::min(at, body.size()));
        return;
      }
      // Left unset, the status becomes 206 when the library answers a range itself.
      if (mode_ != RangeMode::kHonour) res.status = 200;
      res.body = body;
    });
    // A slow installer: the body in small pieces with pauses, so that a download can be killed half-way.
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard<std::mutex> g(mu_);
        body = files_["slow"];
      }
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 sink.write(body.data() + offset, std::min<size_t>(length, 4096));
                                 return true;
                               });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const { return Format("http://127.0.0.1:%d%s", port_, path); }
  void SetFeed(std::string f) {
    std::lock_guard<std::mutex> g(mu_);
    feed_ = std::move(f);
  }
  void SetFile(const std::string& name, std::string data) {
    std::lock_guard<std::mutex> g(mu_);
    files_[name] = std::move(data);
  }
  void SetExtra(std::string extra) {
    std::lock_guard<std::mutex> g(mu_);
    extra_ = std::move(extra);
  }
  void SetRangeMode(RangeMode m) {
    std::lock_guard<std::mutex> g(mu_);
    mode_ = m;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> g(mu_);
    return ranges_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string feed_;
  std::map<std::string, std::string> files_;
  std::string extra_;
  RangeMode mode_ = RangeMode::kHonour;
  std::vector<std::string> ranges_;
};

// One appcast item of the given build, installer name, length and signature.
inline std::string FeedItem(int64_t build, std::string_view version, std::string_view url, int64_t length,
                            std::string_view sig) {
  return Format(
      "<item><sparkle:version>%d</sparkle:version><sparkle:shortVersionString>%s</sparkle:shortVersionString>"
      "<enclosure url=\"%s\" length=\"%d\" sparkle:edSignature=\"%s\" sparkle:os=\"linux-x64\"/></item>",
      build, version, url, length, sig);
}
inline std::string Feed(const std::string& items) {
  return "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>" + items +
         "</channel></rss>";
}

}  // namespace quillomar::updater::testing
