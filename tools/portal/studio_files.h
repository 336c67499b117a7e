#pragma once

namespace portal::detail {

// One embedded file of the support desk: its upper-case name and its bytes.
struct RawResource {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};

// Ends with an entry whose name is null.
extern const RawResource kRawResources[];

}  // namespace portal::detail
