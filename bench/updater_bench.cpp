// The installer check against its outside peers on the same file: verifyFile (one SHA-512 pass over a read-only
// mapping) against `sha512sum` and `openssl pkeyutl -verify -rawin`. The file size is QUILLOMAR_UPDATER_BENCH_MIB
// (default 2048, the largest installer the updater accepts). The "anon_growth_mib" counter is the growth of this
// process's anonymous memory during one check.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <fstream>
#include <random>
#include <string>

#include "core/base/base64.h"
#include "internal/updater/feed.h"

namespace updater_bench {

struct Fixture {
  std::string dir;
  std::string file;
  std::string sigText;
  std::string key;
  int64_t size = 0;

  Fixture() {
    const char* mib = std::getenv("QUILLOMAR_UPDATER_BENCH_MIB");
    size = int64_t(mib ? std::atoll(mib) : 2048) << 20;
    char tmpl[] = "/tmp/updater-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/installer";
    {
      std::ofstream out(file, std::ios::binary);
      std::mt19937_64 rng(1);
      std::string block(1 << 20, '\0');
      for (int64_t done = 0; done < size; done += int64_t(block.size())) {
        for (size_t i = 0; i < block.size(); i += 8) {
          const uint64_t v = rng();
          std::memcpy(&block[i], &v, 8);
        }
        out.write(block.data(), std::streamsize(std::min<int64_t>(int64_t(block.size()), size - done)));
      }
    }
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &pkey);
    EVP_PKEY_CTX_free(kctx);
    key.assign(32, '\0');
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<uint8_t*>(key.data()), &n);
    BIO* bio = BIO_new_file((dir + "/pub.pem").c_str(), "w");
    PEM_write_bio_PUBKEY(bio, pkey);
    BIO_free(bio);
    // Signing needs the whole message in memory once; the bench pays that only at set-up.
    const std::string cmd = "openssl pkeyutl -sign -rawin -inkey " + dir + "/key.pem -in " + file + " -out " + dir +
                            "/sig.bin";
    bio = BIO_new_file((dir + "/key.pem").c_str(), "w");
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(dir + "/sig.bin", std::ios::binary);
    std::string sig((std::istreambuf_iterator<char>(in)), {});
    sigText = quillomar::Base64Encode(sig);
    EVP_PKEY_free(pkey);
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

int64_t RssAnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return 0;
}

void BM_VerifyFile(benchmark::State& state) {
  Fixture& f = F();
  int64_t growth = 0;
  for (auto _ : state) {
    const int64_t before = RssAnonKiB();
    auto st = quillomar::updater::verifyFile(f.file, f.size, f.sigText, f.key);
    growth = std::max(growth, RssAnonKiB() - before);
    if (!st) state.SkipWithError("verify failed");
  }
  state.counters["anon_growth_mib"] = double(growth) / 1024.0;
  state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_Sha512sum(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    if (std::system(("sha512sum " + f.file + " >/dev/null").c_str()) != 0) state.SkipWithError("sha512sum failed");
  }
  state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_OpensslPkeyutl(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    const std::string cmd = "openssl pkeyutl -verify -rawin -pubin -inkey " + f.dir + "/pub.pem -in " + f.file +
                            " -sigfile " + f.dir + "/sig.bin >/dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(state.iterations() * f.size);
}

BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha512sum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpensslPkeyutl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace updater_bench

BENCHMARK_MAIN();
