// Token counting for the model clients. The clients only ask for estimates; NopTokenizer, the one implementation,
// answers every question with nothing so that byte-based estimates stand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace quillomar::tokenizer {

class ITokenizer {
 public:
  virtual ~ITokenizer() = default;
  virtual Result<std::string> Decode(const std::vector<uint32_t>& tokens) = 0;
  virtual Result<std::vector<uint32_t>> Encode(std::string_view text) = 0;
  virtual std::string GetName() const = 0;
  virtual Result<int64_t> GetTokenCountForString(std::string_view text) = 0;
  virtual Status LoadModel(std::string_view model) = 0;
};

class NopTokenizer final : public ITokenizer {
 public:
  Result<std::string> Decode(const std::vector<uint32_t>&) override { return std::string(); }
  Result<std::vector<uint32_t>> Encode(std::string_view) override { return std::vector<uint32_t>(); }
  std::string GetName() const override { return "NopTokenizer"; }
  Result<int64_t> GetTokenCountForString(std::string_view) override { return int64_t{0}; }
  Status LoadModel(std::string_view) override { return Ok(); }
};

}  // namespace quillomar::tokenizer
