#pragma once

#include <exception>

namespace lzma {

// Thrown by the LZMA and LZMA2 decoders wherever the data are not a valid stream.
class BadStream : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "invalid LZMA stream"; }
};

}  // namespace lzma
