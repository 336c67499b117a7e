/*
 * Builds object text in out_ one member at a time, each written as 'key':value followed by a
 * comma. Typed helpers for hashes, addresses, states and errors all funnel into String or Int.
 * StatusMembers writes a torrent status's flags only when they are set.
 */
#include "torrent/object_text_writer.h"

#include <array>
#include <cstdio>

#include <libtorrent/torrent_flags.hpp>

namespace torrent {
namespace {

// Indexed by the integer value of the engine's torrent state, 0 through 7.
constexpr std::array<std::string_view, 8> kStateNames = {
    "queued_for_checking", "checking_files", "downloading_metadata", "downloading",
    "finished",            "seeding",        "allocating",           "checking_resume_data",
};

}  // namespace

// Keys are written as given, with none of the escaping AppendQuoted gives to values; Key("state")
// appends 'state':.
void ObjectTextWriter::Key(std::string_view key) {
  out_ += '\'';
  out_ += key;
  out_ += "':";
}

void ObjectTextWriter::Int(std::string_view key, std::int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  out_ += ',';
}

void ObjectTextWriter::Float(std::string_view key, float value) {
  Key(key);
  // %g with six significant digits is what a default-formatted stream writes.
  char text[32];
  // For example, 0.5f gives 0.5 and 1234567.0f gives 1.23457e+06.
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  out_ += text;
  out_ += ',';
}

void ObjectTextWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true," : "false,";
}

void ObjectTextWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendQuoted(out_, value);
  out_ += ',';
}

void ObjectTextWriter::Hash(std::string_view key, const lt::sha1_hash& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lowercase hex digits, high nibble first: byte 0xA3 gives a3, so a
  // 20-byte hash gives 40 characters.
  for (const char byte : hash) {
    const auto b = static_cast<unsigned char>(byte);
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  String(key, hex);
}

void ObjectTextWriter::Address(std::string_view key, const lt::address& address) {
  String(key, address.to_string());
}

void ObjectTextWriter::State(std::string_view key, int state) { String(key, StateName(state)); }

// Writes two members with fixed keys, the category's name and the numeric code.
void ObjectTextWriter::Error(const lt::error_code& error) {
  String("error_cat", error.category().name());
  Int("error_code", error.value());
}

void ObjectTextWriter::Request(std::string_view key, int piece, int start, int length) {
  Key(key);
  // Request("r", 3, 0, 16384) appends 'r':[3,0,16384],.
  out_ += '[' + std::to_string(piece) + ',' + std::to_string(start) + ',' +
          std::to_string(length) + "],";
}

// The text goes in unquoted and unescaped, so it must already be a complete value.
void ObjectTextWriter::Raw(std::string_view key, std::string_view text) {
  Key(key);
  out_ += text;
  out_ += ',';
}

// Flags are written only when true, so a missing flag means false; state and progress are always
// written.
void ObjectTextWriter::StatusMembers(const lt::torrent_status& status) {
  if (status.is_finished) Bool("finished", true);
  if (status.flags & lt::torrent_flags::paused) Bool("paused", true);
  if (status.errc) String("error_text", status.errc.message());
  if (status.need_save_resume) Bool("need_save_resume", true);
  if (status.flags & lt::torrent_flags::upload_mode) Bool("upload_mode", true);
  State("state", static_cast<int>(status.state));
  Float("progress", status.progress);
}

void ObjectTextWriter::AppendQuoted(std::string& out, std::string_view text) {
  out += '\'';
  for (const char c : text) {
    // Only these characters are escaped; any other byte, including other control characters, is
    // copied unchanged. For example, it's becomes 'it\'s'.
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '\'';
}

std::string_view ObjectTextWriter::StateName(int state) {
  // Out-of-range values, negative or 8 and above, become UNKNOWN instead of indexing past the
  // table.
  if (state < 0 || state >= static_cast<int>(kStateNames.size())) return "UNKNOWN";
  return kStateNames[static_cast<std::size_t>(state)];
}

}  // namespace torrent
