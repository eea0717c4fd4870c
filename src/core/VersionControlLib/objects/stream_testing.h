// Readers and writers for tests of stream consumers: short reads, injected failures.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/stream.h"

namespace quillomar::objects::testing {

// Hands out `data` at most `step` bytes per Read; after `failAfter` bytes (if set) every Read fails with `failure`.
class ChunkReader final : public Reader {
 public:
  explicit ChunkReader(std::string_view data, size_t step = 1 << 20, size_t failAfter = std::string_view::npos,
                       Error failure = Error("injected read failure"))
      : data_(data), step_(step), failAfter_(failAfter), failure_(std::move(failure)) {}

  Result<size_t> Read(std::span<char> out) override {
    ++calls_;
    if (pos_ >= failAfter_) return Fail(failure_);
    size_t n = std::min({out.size(), step_, data_.size() - pos_});
    if (failAfter_ != std::string_view::npos) n = std::min(n, failAfter_ - pos_);
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Calls() const { return calls_; }
  size_t Consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t step_;
  size_t failAfter_;
  Error failure_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

// Appends to a string until `failAfter` bytes have been written, then fails.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(size_t failAfter, Error failure = Error("injected write failure"))
      : failAfter_(failAfter), failure_(std::move(failure)) {}
  Status Write(std::string_view data) override {
    if (written.size() + data.size() > failAfter_) return Fail(failure_);
    written.append(data);
    return Ok();
  }
  std::string written;

 private:
  size_t failAfter_;
  Error failure_;
};

}  // namespace quillomar::objects::testing
