#pragma once

#include <string>
#include <system_error>

namespace bz2 {

// bzip2's return codes as error values; the message is the code in decimal.
class bzip2_error_category final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override;
  [[nodiscard]] std::string message(int value) const override;

  // The one process-wide instance.
  [[nodiscard]] static const bzip2_error_category& instance();
};

[[nodiscard]] inline std::error_code MakeError(int bz_return) {
  return {bz_return, bzip2_error_category::instance()};
}

}  // namespace bz2
