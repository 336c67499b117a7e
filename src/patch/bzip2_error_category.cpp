/*
 * Gives bzip2 return codes an error category so they can be carried as std::error_code values.
 */
#include "patch/bzip2_error_category.h"

#include <bzlib.h>

namespace bz2 {

const char* bzip2_error_category::name() const noexcept { return "bz2"; }

std::string bzip2_error_category::message(int value) const { return std::to_string(value); }

const bzip2_error_category& bzip2_error_category::instance() {
  // Built once on first use; every bzip2 error code refers to this one object.
  static const bzip2_error_category category;
  return category;
}

}  // namespace bz2
