// Byte streams of the object code: a Reader that the store and the packs implement over their files, a Writer sink,
// and a BufferedReader that can look ahead and hand out single header bytes without a call per byte.
//
// Readers move data in large pieces: a Read asks for as much as the caller's buffer holds, and BufferedReader passes
// a large request straight to its source when it has nothing buffered, so payloads are never copied through a small
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::objects {

// A source of bytes. Read fills up to out.size() bytes and returns how many it filled; it may return fewer than asked
// for without being at the end. 0 (for a non-empty out) means the stream has ended normally. A failure is an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

// A sink of bytes. Write takes every byte or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Reads until out is full or the stream ends; returns the count read (less than out.size() only at the end).
Result<size_t> ReadFull(Reader& in, std::span<char> out);

// A sink that drops everything: for callers that only validate.
class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// A sink that appends to a string.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Status Write(std::string_view data) override {
    out_.append(data);
    return Ok();
  }

 private:
  std::string& out_;
};

// Reads an open file from its current position; the file must outlive the reader.
class FileReader final : public Reader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  Result<size_t> Read(std::span<char> out) override { return file_.Read(out.data(), out.size()); }

 private:
  platform::File& file_;
};

// Reads from memory without copying it first.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  explicit MemoryReader(std::string&&) = delete;
  explicit MemoryReader(const char* data) : data_(data) {}
  Result<size_t> Read(std::span<char> out) override;
  size_t Remaining() const { return data_.size(); }

 private:
  std::string_view data_;
};

// A reader that ends after `limit` bytes of its source.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& source, int64_t limit) : source_(source), remaining_(limit) {}
  Result<size_t> Read(std::span<char> out) override;

 private:
  Reader& source_;
  int64_t remaining_;
};

// A buffered reader over a Reader, or directly over bytes in memory (then nothing is copied into a buffer).
// A read failure of the source is returned once, to the call that met it; the bytes buffered before it stay readable.
class BufferedReader final : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(Reader& source, size_t size = kDefaultSize);
  explicit BufferedReader(std::string_view data);
  // The bytes are not copied: a temporary would be gone before the first read.
  explicit BufferedReader(std::string&&) = delete;
  explicit BufferedReader(const char* data) : BufferedReader(std::string_view(data)) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  Result<size_t> Read(std::span<char> out) override;

  // Up to n bytes ahead without consuming them (n is capped at BufferSize()); fewer than n only at the end of the
  // stream. The view stays valid until the next call on this reader.
  Result<std::string_view> Peek(size_t n);

  // The next byte (0-255), or -1 at the end of the stream.
  Result<int> ReadByte() {
    if (pos_ < end_) return static_cast<unsigned char>(data_[pos_++]);
    return ReadByteSlow();
  }

  // How many bytes a Peek can return at most.
  size_t BufferSize() const { return capacity_; }
  // Bytes buffered and not yet consumed.
  size_t Buffered() const { return end_ - pos_; }

 private:
  Result<int> ReadByteSlow();
  // Reads more from the source into the buffer (after moving unread bytes to its start). Returns false at the end.
  Result<bool> Fill();

  Reader* source_ = nullptr;
  std::unique_ptr<char[]> owned_;
  const char* data_ = nullptr;
  char* writable_ = nullptr;
  size_t capacity_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace quillomar::objects
