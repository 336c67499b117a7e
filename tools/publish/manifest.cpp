/*
 * Reads, checks and writes the publish folder's manifest.json. ParseManifest builds a Manifest
 * while checking JSON types, names and version order, and throws std::runtime_error with the
 * reason at the first problem. ManifestJson writes the same fields back, leaving out those at
 * their defaults, so ParseManifest reads back an equal Manifest whenever its names and order are
 * valid. LoadManifest and SaveManifest add the file handling, and saving writes a temporary file
 * first and then renames it over manifest.json. CompareVersions supplies the natural order used to
 * require strictly increasing versions.
 */
#include "publish/manifest.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace publish {
namespace {

using nlohmann::json;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// An absent optional key gives "", the same as an empty string, but a present key that is not a
// string always throws.
std::string Text(const json& object, const char* key, bool required = true) {
  const auto it = object.find(key);
  if (it == object.end()) {
    if (required) throw std::runtime_error(std::string("manifest: missing \"") + key + "\"");
    return {};
  }
  if (!it->is_string())
    throw std::runtime_error(std::string("manifest: \"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Leading zeros are skipped, so "007" and "7" compare equal here and comparison goes on after
    // them.
    if (Digit(a[i]) && Digit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      std::size_t ei = i, ej = j;
      while (ei < a.size() && Digit(a[ei])) ++ei;
      while (ej < b.size() && Digit(b[ej])) ++ej;
      // Once zeros are stripped, a longer digit run is the larger number: for "1.9" and "1.10" the
      // runs "9" and "10" give -1.
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      // Runs of equal length compare as text, which matches their numeric order.
      if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0) return c;
      i = ei, j = ej;
    } else {
      // A digit against a non-digit, or two non-digits, compare as unsigned bytes: '.' (0x2E)
      // sorts before '1' (0x31).
      if (a[i] != b[j])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i, ++j;
    }
  }
  // A text that is a prefix of the other sorts first: "1.0" < "1.0.1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Equal by value but spelt differently ("1.01" and "1.1"): fall back to the bytes.
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name == "0") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

Manifest ParseManifest(std::string_view text) {
  // Parses with exceptions turned off; malformed text gives a discarded value, which the next line
  // refuses.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw std::runtime_error("manifest: not a JSON object");
  Manifest manifest;
  manifest.key_id = Text(doc, "key_id", false);
  const auto apps = doc.find("apps");
  // Without "apps", the manifest holds only its key id.
  if (apps == doc.end()) return manifest;
  if (!apps->is_object()) throw std::runtime_error("manifest: \"apps\" is not an object");
  for (const auto& [name, app] : apps->items()) {
    if (!ValidName(name)) throw std::runtime_error("manifest: bad application name " + name);
    if (!app.is_object())
      throw std::runtime_error("manifest: application " + name + " is not an object");
    Application& out = manifest.apps[name];
    out.folder = Text(app, "folder");
    const auto versions = app.find("versions");
    if (versions == app.end() || !versions->is_array())
      throw std::runtime_error("manifest: application " + name + " has no \"versions\" list");
    for (const json& v : *versions) {
      if (!v.is_object())
        throw std::runtime_error("manifest: a version of " + name + " is not an object");
      // version and torrent are required; patch and patch_name may be absent, which reads as
      // empty.
      UpdateRecord record{Text(v, "version"),
                          Text(v, "patch", false),
                          Text(v, "patch_name", false),
                          Text(v, "torrent"),
                          {},
                          0,
                          false,
                          false};
      // release_at must be a non-negative integer; 0 reads the same as an absent field.
      if (const auto at = v.find("release_at"); at != v.end()) {
        if (!at->is_number_integer() || at->get<std::int64_t>() < 0)
          throw std::runtime_error("manifest: \"release_at\" is not a time");
        record.release_at = at->get<std::int64_t>();
      }
      // Each pair links a key to its field, so both flags share one set of checks and stay false
      // when absent.
      for (const auto& [key, flag] : {std::pair{"encrypted_patch", &record.encrypted_patch},
                                      std::pair{"encrypted_full", &record.encrypted_full}}) {
        const auto it = v.find(key);
        if (it == v.end()) continue;
        if (!it->is_boolean())
          throw std::runtime_error(std::string("manifest: \"") + key + "\" is not true or false");
        *flag = it->get<bool>();
      }
      if (const auto ini = v.find("ini"); ini != v.end()) {
        if (!ini->is_array()) throw std::runtime_error("manifest: \"ini\" is not a list");
        for (const json& f : *ini) {
          if (!f.is_object())
            throw std::runtime_error("manifest: an \"ini\" entry is not an object");
          // filename and default are required; sha256 may be absent.
          record.ini.push_back({Text(f, "filename"), Text(f, "default"), Text(f, "sha256", false)});
        }
      }
      // The version name is checked only after the whole record has been read, so type errors in
      // its fields are reported first.
      if (!ValidName(record.version))
        throw std::runtime_error("manifest: bad version name " + record.version);
      // Versions must rise strictly: "1.9" followed by "1.10" passes, while "1.10" followed by
      // "1.9", or a repeated "2", throws.
      if (!out.versions.empty() &&
          CompareVersions(out.versions.back().version, record.version) >= 0)
        throw std::runtime_error("manifest: versions of " + name + " are not in order");
      out.versions.push_back(std::move(record));
    }
  }
  return manifest;
}

std::string ManifestJson(const Manifest& manifest) {
  json apps = json::object();
  for (const auto& [name, app] : manifest.apps) {
    json versions = json::array();
    for (const UpdateRecord& r : app.versions) {
      json ini = json::array();
      for (const IniFile& f : r.ini) {
        // sha256 is written only when it is non-empty, matching the empty string ParseManifest
        // gives when it is absent.
        json entry = {{"filename", f.filename}, {"default", f.default_url}};
        if (!f.sha256.empty()) entry["sha256"] = f.sha256;
        ini.push_back(std::move(entry));
      }
      // patch, patch_name and ini are always written, even when empty; release_at, the two flags
      // and key_id only when they differ from their defaults.
      json record = {{"version", r.version},
                     {"patch", r.patch},
                     {"patch_name", r.patch_name},
                     {"torrent", r.torrent},
                     {"ini", ini}};
      if (r.release_at != 0) record["release_at"] = r.release_at;
      if (r.encrypted_patch) record["encrypted_patch"] = true;
      if (r.encrypted_full) record["encrypted_full"] = true;
      versions.push_back(std::move(record));
    }
    apps[name] = {{"folder", app.folder}, {"versions", versions}};
  }
  json whole = {{"apps", apps}};
  if (!manifest.key_id.empty()) whole["key_id"] = manifest.key_id;
  // Indented by two spaces and ending with a line break.
  return whole.dump(2) + "\n";
}

Manifest LoadManifest(const std::filesystem::path& publish_dir) {
  std::ifstream in(publish_dir / kManifestName, std::ios::binary);
  // Any file that cannot be opened, not only a missing one, gives an empty manifest; a file that
  // opens but does not parse throws.
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return ParseManifest(text);
}

void SaveManifest(const std::filesystem::path& publish_dir, const Manifest& manifest) {
  const std::filesystem::path target = publish_dir / kManifestName;
  // The temporary file sits beside manifest.json, so the rename stays within one directory.
  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << ManifestJson(manifest);
    // Flushing before the state check makes a failed write throw before the rename can replace the
    // old manifest.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  // std::filesystem::rename replaces an existing manifest.json and throws filesystem_error on
  // failure, leaving the .tmp file behind.
  std::filesystem::rename(temporary, target);
}

}  // namespace publish
