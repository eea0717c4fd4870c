// The proxy resolver's hot paths.
//
// - A cached decision of forURL (the answer every request asks for once its key is known).
// - HTTPS through a CONNECT tunnel to a loopback TLS server: one fresh tunnel, TLS handshake and GET per iteration,
//   with the tunnel built by the resolver and handed to libcurl as a connected socket, against libcurl's own proxy
//   handling through the same proxy in the same run (the in-process form of `curl --proxy`), and the curl program
//   itself (its figure includes starting the process).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "bench/benchutil.h"
#include "internal/netproxy/dial.h"
#include "internal/netproxy/resolver.h"
#include "src/internal/netproxy/testserver_test.h"

namespace netproxy_bench {

using namespace quillomar;
using namespace quillomar::netproxy;

class OneProxy : public Source {
 public:
  Result<std::vector<URL>> lookup(const Context&, const URL&) override {
    return std::vector<URL>{*ParseURL(proxy)};
  }
  std::string proxy = "http://proxy.example:3128";
};

void BM_CachedForURL(benchmark::State& state) {
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  o.system = std::make_shared<OneProxy>();
  o.noIntegrated = true;
  auto r = Resolver::New(o);
  const URL u = *ParseURL("https://api.example.com/v1/messages");
  (void)r->forURL(Context::Background(), u);
  const Context ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(r->forURL(ctx, u));
}
BENCHMARK(BM_CachedForURL);

// A loopback TLS server for "secure.test" and a CONNECT proxy in front of it, made once.
struct World {
  std::string dir;
  std::string cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread serving;
  int port = 0;
  std::unique_ptr<testserver::ForwardingProxy> proxy;
  bool ok = false;

  World() {
    char tmpl[] = "/tmp/netproxy-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=secure.test -addext "
                            "subjectAltName=DNS:secure.test -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server->set_tcp_nodelay(true);  // otherwise delayed acknowledgements dominate every figure
    server->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    port = server->bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    proxy = std::make_unique<testserver::ForwardingProxy>(port, false);
    ok = true;
  }
  ~World() {
    proxy.reset();
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    std::filesystem::remove_all(dir);
  }
};

World& TheWorld() {
  static World* w = new World();  // kept for the whole run
  return *w;
}

class NoopAuth : public integratedAuth {
 public:
  Result<Started> start(const std::string&, const std::string&) override { return Fail(Error("not used")); }
};

void RunGets(benchmark::State& state, httpclient::RoundTripper& t) {
  for (auto _ : state) {
    httpclient::Request req;
    req.url = "https://secure.test/hello";
    auto resp = t.RoundTrip(Context::Background(), std::move(req));
    if (!resp) {
      state.SkipWithError(resp.error().Message().c_str());
      return;
    }
    auto body = httpclient::ReadAll(*resp->body);
    benchmark::DoNotOptimize(body);
  }
}

void BM_TunnelTLS_Resolver(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no test certificate");
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  auto src = std::make_shared<OneProxy>();
  src->proxy = "http://" + w.proxy->hostPort();
  o.system = src;
  o.integrated = std::make_shared<NoopAuth>();
  auto r = Resolver::New(o);
  httpclient::CurlTransportOptions opts;
  opts.caFile = w.cert;
  opts.proxy = [r](const httpclient::Request& req) { return r->transportProxy(req); };
  DialFunc dial = [](const Context& ctx, const std::string& hp) { return DialTCP(ctx, hp, std::chrono::seconds(5)); };
  opts.tunnel = [r, dial](const Context& ctx, const httpclient::Request& req) { return r->transportTunnel(ctx, req, dial); };
  auto t = httpclient::NewCurlTransport(opts);
  RunGets(state, *t);
}
BENCHMARK(BM_TunnelTLS_Resolver)->Unit(benchmark::kMillisecond);

void BM_TunnelTLS_LibcurlProxy(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no test certificate");
  httpclient::CurlTransportOptions opts;
  opts.caFile = w.cert;
  const std::string proxy = "http://" + w.proxy->hostPort();
  opts.proxy = [proxy](const httpclient::Request&) { return proxy; };
  auto t = httpclient::NewCurlTransport(opts);
  RunGets(state, *t);
}
BENCHMARK(BM_TunnelTLS_LibcurlProxy)->Unit(benchmark::kMillisecond);

void BM_TunnelTLS_CurlProgram(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("no test certificate");
  const std::vector<std::string> argv = {"curl", "-s", "-f", "--proxy", "http://" + w.proxy->hostPort(), "--cacert",
                                         w.cert, "https://secure.test/hello"};
  for (auto _ : state) {
    if (!benchutil::RunQuiet(argv)) return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_TunnelTLS_CurlProgram)->Unit(benchmark::kMillisecond);

}  // namespace netproxy_bench

BENCHMARK_MAIN();
