#include "core/VersionControlLib/objects/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillomar::objects {

Result<size_t> ReadFull(Reader& in, std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = in.Read(out.subspan(done));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

Result<size_t> MemoryReader::Read(std::span<char> out) {
  const size_t n = std::min(out.size(), data_.size());
  if (n > 0) std::memcpy(out.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> LimitedReader::Read(std::span<char> out) {
  if (remaining_ <= 0 || out.empty()) return size_t{0};
  if (static_cast<uint64_t>(out.size()) > static_cast<uint64_t>(remaining_)) {
    out = out.first(static_cast<size_t>(remaining_));
  }
  auto n = source_.Read(out);
  if (!n) return n;
  remaining_ -= static_cast<int64_t>(*n);
  return n;
}

BufferedReader::BufferedReader(Reader& source, size_t size)
    : source_(&source), owned_(new char[std::max<size_t>(size, 16)]), capacity_(std::max<size_t>(size, 16)) {
  data_ = owned_.get();
  writable_ = owned_.get();
}

BufferedReader::BufferedReader(std::string_view data)
    : data_(data.data()), capacity_(std::numeric_limits<size_t>::max()), end_(data.size()), eof_(true) {}

Result<bool> BufferedReader::Fill() {
  if (eof_ || source_ == nullptr) return false;
  if (pos_ > 0) {
    if (end_ > pos_) std::memmove(writable_, writable_ + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == capacity_) return true;
  auto n = source_->Read(std::span<char>(writable_ + end_, capacity_ - end_));
  if (!n) return Fail(std::move(n).error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

Result<size_t> BufferedReader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  if (pos_ == end_) {
    if (eof_ || source_ == nullptr) return size_t{0};
    // Nothing buffered and a large request: read straight into the caller's memory.
    if (out.size() >= capacity_) return source_->Read(out);
    auto more = Fill();
    if (!more) return Fail(std::move(more).error());
    if (!*more) return size_t{0};
  }
  const size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), data_ + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string_view> BufferedReader::Peek(size_t n) {
  n = std::min(n, capacity_);
  while (end_ - pos_ < n) {
    auto more = Fill();
    if (!more) return Fail(std::move(more).error());
    if (!*more) break;
  }
  return std::string_view(data_ + pos_, std::min(n, end_ - pos_));
}

Result<int> BufferedReader::ReadByteSlow() {
  auto more = Fill();
  if (!more) return Fail(std::move(more).error());
  if (!*more || pos_ == end_) return -1;
  return static_cast<unsigned char>(data_[pos_++]);
}

}  // namespace quillomar::objects
