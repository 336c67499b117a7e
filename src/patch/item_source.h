#pragma once

#include "patch/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace patch {

// The data of one item, handed out piece by piece so that large stored entries never have to be
// in memory whole.
class ItemSource {
 public:
  virtual ~ItemSource() = default;

  // Total number of bytes the source delivers.
  [[nodiscard]] virtual std::uint64_t size() const = 0;

  // The next piece; an empty piece means the data are exhausted. A failed read returns its tag
  // with the reason in `ec`.
  virtual Tag Next(std::span<const std::uint8_t>& piece, ErrorCode& ec) = 0;
};

// Data that are already in memory, delivered as one piece.
class MemoryItemSource final : public ItemSource {
 public:
  explicit MemoryItemSource(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] std::uint64_t size() const override { return data_.size(); }
  Tag Next(std::span<const std::uint8_t>& piece, ErrorCode& ec) override;

 private:
  std::span<const std::uint8_t> data_;
  bool delivered_ = false;
};

// A byte range of an open file, read in fixed pieces.
class FileItemSource final : public ItemSource {
 public:
  FileItemSource(int fd, std::uint64_t offset, std::uint64_t size);

  [[nodiscard]] std::uint64_t size() const override { return size_; }
  Tag Next(std::span<const std::uint8_t>& piece, ErrorCode& ec) override;

 private:
  static constexpr std::size_t kPieceSize = 1 << 20;

  int fd_;
  std::uint64_t offset_;
  std::uint64_t size_;
  std::uint64_t done_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace patch
