#pragma once

namespace core::detail {

// One embedded file as the build lays it out: its upper-case name and its bytes.
struct RawResource {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};

// Ends with an entry whose name is null.
extern const RawResource kRawResources[];

}  // namespace core::detail
