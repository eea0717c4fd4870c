// GIO is included here only; the header exposes plain project types.
#include "platform/proxysettings/proxysettings.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <netdb.h>

#include <mutex>

namespace quillomar::platform::proxysettings {

namespace gnomeproxy {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct LibProxy {
  void* handle = nullptr;
  void* (*factoryNew)() = nullptr;
  char** (*getProxies)(void*, const char*) = nullptr;
  void (*freeProxies)(void*, char**) = nullptr;
  void* factory = nullptr;
};

// libproxy is optional: it is looked up once, and a machine without it simply cannot evaluate scripts.
LibProxy* LoadLibProxy() {
  static LibProxy* lib = [] {
    auto* l = new LibProxy();
    l->handle = dlopen("libproxy.so.1", RTLD_NOW | RTLD_LOCAL);
    if (l->handle == nullptr) return l;
    l->factoryNew = reinterpret_cast<void* (*)()>(dlsym(l->handle, "px_proxy_factory_new"));
    l->getProxies = reinterpret_cast<char** (*)(void*, const char*)>(dlsym(l->handle, "px_proxy_factory_get_proxies"));
    l->freeProxies = reinterpret_cast<void (*)(void*, char**)>(dlsym(l->handle, "px_proxy_factory_free_proxies"));
    if (l->factoryNew == nullptr || l->getProxies == nullptr) {
      l->handle = nullptr;
      return l;
    }
    l->factory = l->factoryNew();
    return l;
  }();
  return lib;
}

std::string GetString(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v != nullptr ? v : "";
  g_free(v);
  return out;
}

class GnomeBackend final : public Backend {
 public:
  explicit GnomeBackend(std::string schemaDir) : schemaDir_(std::move(schemaDir)) {}

  Result<Settings> ReadSettings() override {
    GSettingsSchemaSource* source = nullptr;
    if (!schemaDir_.empty()) {
      // A directory without compiled schemas holds no schema at all.
      GError* err = nullptr;
      source = g_settings_schema_source_new_from_directory(schemaDir_.c_str(), nullptr, FALSE, &err);
      if (err != nullptr) g_error_free(err);
    } else {
      source = g_settings_schema_source_get_default();
      if (source != nullptr) g_settings_schema_source_ref(source);
    }
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (schema == nullptr) {
      if (source != nullptr) g_settings_schema_source_unref(source);
      return Failf("read proxy settings: schema %q is not installed", kSchema);
    }
    GSettings* root = g_settings_new_full(schema, nullptr, nullptr);
    Settings out;
    const std::string mode = GetString(root, "mode");
    if (mode == "manual") {
      std::string list;
      static const char* kChildren[][2] = {{"http", "http"}, {"https", "https"}, {"socks", "socks"}};
      for (const auto& child : kChildren) {
        GSettings* c = g_settings_get_child(root, child[0]);
        const std::string host = GetString(c, "host");
        const int port = g_settings_get_int(c, "port");
        g_object_unref(c);
        if (host.empty()) continue;
        if (!list.empty()) list += ";";
        list += std::string(child[1]) + "=" + host + ":" + std::to_string(port);
      }
      out.proxy = list;
      gchar** ignore = g_settings_get_strv(root, "ignore-hosts");
      for (gchar** p = ignore; p != nullptr && *p != nullptr; ++p) {
        if (!out.bypass.empty()) out.bypass += ",";
        out.bypass += *p;
      }
      g_strfreev(ignore);
    } else if (mode == "auto") {
      out.autoConfigURL = GetString(root, "autoconfig-url");
      out.autoDetect = out.autoConfigURL.empty();
    }
    g_object_unref(root);
    g_settings_schema_unref(schema);
    g_settings_schema_source_unref(source);
    return out;
  }

  Result<std::string> DetectScript() override {
    // The DNS form of discovery: a host named "wpad" in the local search domains serves "/wpad.dat".
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo("wpad", "80", &hints, &res);
    if (rc != 0) return Failf("no proxy script found on the network: %s", gai_strerror(rc));
    freeaddrinfo(res);
    return std::string("http://wpad/wpad.dat");
  }

  Result<std::string> EvaluateScript(const std::string& scriptURL, const std::string& requestURL) override {
    (void)scriptURL;  // libproxy finds the same script through the same desktop settings
    LibProxy* lib = LoadLibProxy();
    if (lib->handle == nullptr || lib->factory == nullptr) {
      auto d = std::make_shared<ScriptError>();
      d->code = kScriptUnsupported;
      return Fail(Error("proxy script: script unsupported").WithDetail(d));
    }
    char** proxies = nullptr;
    {
      std::lock_guard lock(mu_);  // a libproxy factory is not safe for concurrent use
      proxies = lib->getProxies(lib->factory, requestURL.c_str());
    }
    if (proxies == nullptr) {
      auto d = std::make_shared<ScriptError>();
      d->code = kScriptBad;
      return Fail(Error("proxy script: evaluation failed").WithDetail(d));
    }
    std::string list;
    for (char** p = proxies; *p != nullptr; ++p) {
      std::string entry = *p;
      if (entry.rfind("direct://", 0) == 0) break;  // the first direct answer ends the usable list
      if (!list.empty()) list += ";";
      list += entry;
    }
    if (lib->freeProxies != nullptr) {
      lib->freeProxies(lib->factory, proxies);
    } else {
      for (char** p = proxies; *p != nullptr; ++p) free(*p);
      free(proxies);
    }
    return list;
  }

 private:
  std::string schemaDir_;
  std::mutex mu_;
};

}  // namespace gnomeproxy

std::unique_ptr<Backend> NewGnomeBackend(std::string schemaDir) {
  return std::make_unique<gnomeproxy::GnomeBackend>(std::move(schemaDir));
}

}  // namespace quillomar::platform::proxysettings
