#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <libtorrent/address.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_status.hpp>

namespace torrent {

// Writes the members of a script object as source text: 'key':value, with a comma after every
// member. The page evaluates the text as script, so the trailing comma is fine. The braces are
// the caller's.
class ObjectTextWriter {
 public:
  explicit ObjectTextWriter(std::string& out) : out_(out) {}

  void Int(std::string_view key, std::int64_t value);
  void Float(std::string_view key, float value);
  void Bool(std::string_view key, bool value);
  void String(std::string_view key, std::string_view value);
  // 40 lower-case hexadecimal digits.
  void Hash(std::string_view key, const lt::sha1_hash& hash);
  // The address alone, never a port.
  void Address(std::string_view key, const lt::address& address);
  void State(std::string_view key, int state);
  // Two members: error_cat (category name) and error_code (value).
  void Error(const lt::error_code& error);
  // [piece,start,length]
  void Request(std::string_view key, int piece, int start, int length);
  // A value that is already script text, such as an array of objects.
  void Raw(std::string_view key, std::string_view text);

  // The members that describe one torrent's status, as in the status object and the elements of
  // the state update alert.
  void StatusMembers(const lt::torrent_status& status);

  // A single-quoted string with \b \t \n \f \r \" \' \\ escaped; other bytes as they are.
  static void AppendQuoted(std::string& out, std::string_view text);
  // "UNKNOWN" outside the engine's states.
  [[nodiscard]] static std::string_view StateName(int state);

 private:
  void Key(std::string_view key);

  std::string& out_;
};

}  // namespace torrent
