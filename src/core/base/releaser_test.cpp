#include "core/base/releaser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quillomar {
namespace {

// Counts its destruction once, however often it was moved.
struct counted {
  explicit counted(std::atomic<int>* n) : n(n) {}
  counted(counted&& other) noexcept : n(other.n) { other.n = nullptr; }
  counted& operator=(counted&&) = delete;
  ~counted() {
    if (n != nullptr) n->fetch_add(1);
  }
  std::atomic<int>* n;
};

TEST(Releaser, DestroysEverythingHandedOverBeforeItGoes) {
  for (int handed : {0, 1, 1000}) {
    std::atomic<int> destroyed{0};
    {
      Releaser releaser;
      for (int i = 0; i < handed; ++i) {
        std::vector<counted> values;
        values.emplace_back(&destroyed);
        releaser.Release(std::move(values));
      }
    }
    EXPECT_EQ(destroyed.load(), handed) << handed << " values handed over";
  }
}

}  // namespace
}  // namespace quillomar
