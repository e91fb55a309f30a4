/*
 * Works out what an import path holds and what to call it. A single file is sniffed by content:
 * text starting with "{" or "[" is parsed as JSON and tested for Postman or Insomnia markers,
 * while other text is searched for Insomnia type markers and then sorted into native request,
 * folder or environment by which keys start its lines. Directories are accepted as native exports
 * by their "_folder.yaml" file or "collections"/"environments" subdirectories. The two scans walk
 * a tree depth first in byte order of names, with a depth limit, collecting a DetectedFile with
 * path, display name and format for each recognised file or native folder.
 */
#include "commands/io/detect.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "services/collection_files/files.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::commands::io {

using namespace services::collection_files;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kDetectTarget = "korvelan_lib::commands::detect_collection";
// Searched for anywhere in YAML text; a match decides the kind before native keys are looked at.
constexpr std::string_view kInsomniaCollection = "type: collection.insomnia.rest/";
constexpr std::string_view kInsomniaEnvironment = "type: environment.insomnia.rest/";

// text::trim cuts both ends, so the result is re-sliced from the original at the first kept
// character: "  name: x  " gives "name: x  "; an all-space line gives "".
std::string_view ltrim(std::string_view s) {
  std::string_view t = text::trim(s);
  return t.empty() ? std::string_view() : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Lines cut at line feeds (a carriage return before one goes with it); no empty last line.
template <class F>
void for_lines(std::string_view text, F&& each) {
  // Example: "a\r\nb\n" calls each with "a" then "b"; a "\r" at the very end with no line feed
  // after it is kept. A callback returning false stops the walk.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!line.empty() && line.back() == '\r' && j != std::string_view::npos) line.remove_suffix(1);
    if (!each(line)) return;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
}

// The trimmed value of the first "name:" line; none without one.
std::optional<std::string> first_name_line(std::string_view text) {
  std::optional<std::string> out;
  for_lines(text, [&](std::string_view line) {
    std::string_view l = ltrim(line);
    // The key is matched at any indent, so a nested "name:" can be the first one found; "name:"
    // with nothing after it gives "" rather than none.
    if (l.size() >= 5 && l.substr(0, 5) == "name:") {
      out = std::string(text::trim(l.substr(5)));
      return false;
    }
    return true;
  });
  return out;
}

// The error_code overload turns a failed check into false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_folder_file(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "_folder.yaml", ec);
}

// The last normal component as text (invalid UTF-8 replaced); none for the root, "." or "..".
std::optional<std::string> own_name(const fs::path& p) {
  // A trailing separator leaves no filename after normalising, so the parent is used: "a/b/" gives
  // "b".
  fs::path clean = p.lexically_normal();
  if (clean.has_filename() == false) clean = clean.parent_path();
  std::string last = clean.filename().native();
  if (last.empty() || last == "." || last == ".." || p.native().ends_with("..")) return std::nullopt;
  return text::to_utf8_lossy(last);
}

std::string extension(const fs::path& p) {
  std::string name = p.filename().native();
  auto dot = name.rfind('.');
  // Examples: "x.json" gives "json"; ".hidden", "Makefile" and ".." give "". An extension that is
  // not valid UTF-8 is also "", which read_candidate then rejects.
  if (name == ".." || dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  return text::is_valid_utf8(ext) ? ext : std::string();
}

std::string stem(const fs::path& p) {
  std::string name = p.filename().native();
  auto dot = name.rfind('.');
  // "dev.yaml" gives "dev"; a name without a dot, or with its only dot at the start, is kept
  // whole.
  if (dot == std::string::npos || dot == 0) return text::to_utf8_lossy(name);
  return text::to_utf8_lossy(name.substr(0, dot));
}

std::string path_text(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

std::string native_folder_display_name(const fs::path& dir) {
  auto text = read_file(dir / "_folder.yaml");
  // The folder file's first "name:" value is used; a missing file or empty name falls back to the
  // directory's own name, then "Collection".
  std::string name = yaml_name_value(text::trim(text ? *text : std::string()), "");
  if (!name.empty()) return name;
  return own_name(dir).value_or("Collection");
}

std::optional<std::string> insomnia_workspace_name(const Json& resources) {
  // Only the first resource typed "workspace" counts: when its name is not a string the result is
  // none, even if a later workspace has one.
  for (const auto& r : resources) {
    if (!r.is_object()) continue;
    auto t = r.find("_type");
    if (t == r.end() || !t->is_string() || t->get<std::string>() != "workspace") continue;
    auto n = r.find("name");
    if (n != r.end() && n->is_string()) return n->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_string_member(const Json& v, const char* key, std::string_view value) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get<std::string>() == value;
}

// A Postman collection needs an "info" object carrying either "_postman_id" or a string schema
// containing "postman".
bool is_postman_collection(const Json& v) {
  auto info = v.find("info");
  if (info == v.end() || !info->is_object()) return false;
  if (info->contains("_postman_id")) return true;
  auto schema = info->find("schema");
  return schema != info->end() && schema->is_string() && schema->get<std::string>().find("postman") != std::string::npos;
}

bool is_postman_environment(const Json& v) {
  if (is_string_member(v, "_postman_variable_scope", "environment")) return true;
  auto values = v.find("values");
  // Without the scope marker, any object with a "values" array and a "name" key counts as an
  // environment.
  return values != v.end() && values->is_array() && v.contains("name");
}

bool is_insomnia_export(const Json& v) { return v.contains("__export_source") || is_string_member(v, "_type", "export"); }

std::string postman_name(const Json& v, std::string_view fallback) {
  // Both callers test is_postman_collection first, which has already required "info" to be an
  // object.
  const auto& info = v["info"];
  auto n = info.find("name");
  return n != info.end() && n->is_string() ? n->get<std::string>() : std::string(fallback);
}

std::string env_name(const Json& v) {
  auto n = v.find("name");
  return n != v.end() && n->is_string() ? n->get<std::string>() : "Environment";
}

std::string insomnia_name(const Json& v) {
  auto r = v.find("resources");
  if (r != v.end() && r->is_array())
    if (auto n = insomnia_workspace_name(*r)) return *n;
  return "Insomnia Export";
}

std::optional<Json> parse_json_object(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return Json(std::move(*v));
}

// The content of a scan candidate: extension json, yaml or yml, a UTF-8 path, a readable file.
std::optional<std::string> read_candidate(const fs::path& p, std::string_view ext) {
  // Only json, yaml and yml files with a UTF-8 path are read; anything else is passed over without
  // being opened.
  if (ext != "json" && ext != "yaml" && ext != "yml") return std::nullopt;
  if (!text::is_valid_utf8(p.native())) return std::nullopt;
  auto text = read_import_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<DetectedFile> sniff_collection_file(const fs::path& p) {
  const std::string ext = extension(p);
  auto content = read_candidate(p, ext);
  if (!content) return std::nullopt;
  // In YAML, the Insomnia collection marker wins over native keys; native environment and folder
  // files are not collections and give none.
  if (ext != "json") {
    std::string_view t = text::trim(*content);
    if (t.find(kInsomniaCollection) != std::string_view::npos)
      return DetectedFile{path_text(p), yaml_name_value(t, "Insomnia Collection"), "insomnia"};
    if (classify_korvelan_yaml(t) == NativeYamlKind::Request)
      return DetectedFile{path_text(p), yaml_name_value(t, "Request"), "korvelan_request"};
    return std::nullopt;
  }
  auto v = parse_json_object(*content);
  if (!v) return std::nullopt;
  // Postman is tested before Insomnia, so a JSON object carrying both kinds of mark counts as
  // Postman.
  if (is_postman_collection(*v)) return DetectedFile{path_text(p), postman_name(*v, "Postman Collection"), "postman"};
  if (is_insomnia_export(*v)) return DetectedFile{path_text(p), insomnia_name(*v), "insomnia"};
  return std::nullopt;
}

std::optional<DetectedFile> sniff_environment_file(const fs::path& p) {
  const std::string ext = extension(p);
  auto content = read_candidate(p, ext);
  if (!content) return std::nullopt;
  // The environment marker is tried first; a file carrying the collection marker is refused even
  // when native keys would call it an environment.
  if (ext != "json") {
    std::string_view t = text::trim(*content);
    if (t.find(kInsomniaEnvironment) != std::string_view::npos)
      return DetectedFile{path_text(p), yaml_name_value(t, "Insomnia Environment"), "insomnia_env"};
    if (t.find(kInsomniaCollection) != std::string_view::npos) return std::nullopt;
    if (classify_korvelan_yaml(t) == NativeYamlKind::Environment)
      return DetectedFile{path_text(p), yaml_name_value(t, stem(p)), "korvelan"};
    return std::nullopt;
  }
  auto v = parse_json_object(*content);
  if (!v) return std::nullopt;
  auto info = v->find("info");
  // Postman collections with "_postman_id" and Insomnia exports are refused before the looser
  // environment test, which could otherwise accept them.
  if (info != v->end() && info->is_object() && info->contains("_postman_id")) return std::nullopt;
  if (is_insomnia_export(*v)) return std::nullopt;
  if (is_postman_environment(*v)) return DetectedFile{path_text(p), env_name(*v), "postman_env"};
  return std::nullopt;
}

// The entries of a directory, sorted by name bytes; nothing when it cannot be listed.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  // An error while iterating stops the listing but keeps what was read; sorting by raw bytes puts
  // "B" before "a" and makes scan order repeatable.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

// A child path: the parent text joined with one "/" (none added after a trailing "/").
fs::path child_of(const fs::path& dir, const fs::path& entry) {
  // Examples: "dir" and "x" give "dir/x"; "dir/" and "x" also give "dir/x".
  std::string base = dir.native();
  if (!base.empty() && base.back() != '/') base += '/';
  return base + entry.filename().native();
}

// The walk of both scans, depth first in name byte order. Collections: hidden entries and
// "environments" directories are passed over, and a folder directory is one entry that is not
// entered. Environments: hidden entries and "_folder.yaml" are passed over, every other directory
// is entered.
void scan_dir(const fs::path& dir, std::vector<DetectedFile>& out, std::size_t depth, bool collections) {
  // Depth counts from 0 at the scanned root; past kMaxScanDepth the walk stops with a warning,
  // which also ends link cycles.
  if (depth > kMaxScanDepth) {
    log::warn(kDetectTarget, "[detect_collection] {}: max depth {} reached at {} (symlink cycle?) — stopping recursion",
              collections ? "scan_collections" : "scan_environments", kMaxScanDepth, quote_path(dir));
    return;
  }
  for (const auto& entry : sorted_entries(dir)) {
    const std::string name = entry.filename().native();
    const fs::path child = child_of(dir, entry);
    if (name.starts_with(".") || (!collections && name == "_folder.yaml")) continue;
    const bool directory = is_dir(child);
    if (directory && collections && name == "environments") continue;
    // A directory holding "_folder.yaml" is reported as one native collection named from its
    // folder file and is not walked further.
    if (directory && collections && has_folder_file(child)) {
      out.push_back({path_text(child), native_folder_display_name(child), "korvelan"});
    } else if (directory) {
      scan_dir(child, out, depth + 1, collections);
    } else if (auto found = collections ? sniff_collection_file(child) : sniff_environment_file(child)) {
      out.push_back(std::move(*found));
    }
  }
}

Result<DetectResult> detect_directory(const fs::path& p) {
  constexpr std::string_view kUnknown = "Unknown folder format. Expected an Korvelan export folder.";
  std::optional<std::string> name;
  // Three ways to accept: the directory has its own folder file, it has a "collections" or
  // "environments" subdirectory, or any immediate child directory has a folder file.
  if (has_folder_file(p)) {
    name = own_name(p).value_or("Collection");
  } else if (is_dir(p / "collections") || is_dir(p / "environments")) {
    name = own_name(p).value_or("Korvelan Export");
  } else {
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec) return fail(std::string(kUnknown));
    // An iteration error ends the search; if no child matched by then the directory is unknown.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (is_dir(it->path()) && has_folder_file(it->path())) {
        name = own_name(p).value_or("Korvelan Export");
        break;
      }
    }
  }
  if (!name) return fail(std::string(kUnknown));
  log::info(kDetectTarget, "[detect_collection] detect_collection: format=korvelan");
  return DetectResult{"korvelan", *name};
}

Result<DetectResult> detect_file(const fs::path& p) {
  auto content = read_import_file(p);
  if (!content) {
    log::error(kDetectTarget, "[detect_collection] detect_collection: failed to read file: {}", content.error());
    return fail(content.error());
  }
  std::string_view t = text::trim(*content);
  auto found = [&](std::string format, std::string name) {
    log::info(kDetectTarget, "[detect_collection] detect_collection: format={}", format);
    return DetectResult{std::move(format), std::move(name)};
  };
  // Only the first non-space character picks JSON; a JSON array or an unrecognised object then
  // fails rather than being tried as YAML.
  if (!t.empty() && (t[0] == '{' || t[0] == '[')) {
    auto v = json::parse(*content);
    if (!v) return fail(fmt::format("Invalid JSON: {}", v.error()));
    if (v->is_object()) {
      Json doc(std::move(*v));
      if (is_postman_collection(doc)) return found("postman", postman_name(doc, "Unknown"));
      if (is_postman_environment(doc)) return found("postman_env", env_name(doc));
      if (is_insomnia_export(doc)) return found("insomnia", insomnia_name(doc));
    }
    return fail("Unknown format. Expected a Postman collection, Postman environment, or Insomnia export file.");
  }
  // Insomnia names use the first "name:" line even when empty; the fallback applies only when no
  // such line exists.
  if (t.find(kInsomniaCollection) != std::string_view::npos)
    return found("insomnia", first_name_line(t).value_or("Insomnia Collection"));
  if (t.find(kInsomniaEnvironment) != std::string_view::npos)
    return found("insomnia_env", first_name_line(t).value_or("Insomnia Environment"));
  switch (classify_korvelan_yaml(t)) {
    case NativeYamlKind::Request:
      return found("korvelan_request", yaml_name_value(t, "Request"));
    case NativeYamlKind::Environment:
      return found("korvelan_env", yaml_name_value(t, "Environment"));
    // A folder file alone is refused, since a collection is imported from its directory.
    case NativeYamlKind::Folder:
      return fail("This is an Korvelan folder file. Select its parent folder to import the whole collection.");
    case NativeYamlKind::Unknown:
      break;
  }
  return fail("Unknown YAML format. Expected an Korvelan request/environment, Insomnia v5 export, or Postman file.");
}

}  // namespace

Json to_json(const DetectResult& r) { return Json{{"format", r.format}, {"name", r.name}}; }

Json to_json(const DetectedFile& f) { return Json{{"path", f.path}, {"name", f.name}, {"format", f.format}}; }

// Stops at the first line that starts with key after leading spaces; the match is by prefix, so
// "name:" matches "name: x" but not "names:".
bool has_yaml_key(std::string_view text, std::string_view key) {
  bool found = false;
  for_lines(text, [&](std::string_view line) {
    found = ltrim(line).starts_with(key);
    return !found;
  });
  return found;
}

NativeYamlKind classify_korvelan_yaml(std::string_view text) {
  // Order decides: any "method:" line makes a request even when folder or environment keys are
  // also present.
  if (has_yaml_key(text, "method:")) return NativeYamlKind::Request;
  // Any one of these keys marks a folder file.
  if (has_yaml_key(text, "pre_script:") || has_yaml_key(text, "post_script:") || has_yaml_key(text, "position:"))
    return NativeYamlKind::Folder;
  // An environment needs both "name:" and "vars:" lines; anything else is unknown.
  if (!has_yaml_key(text, "name:")) return NativeYamlKind::Unknown;
  return has_yaml_key(text, "vars:") ? NativeYamlKind::Environment : NativeYamlKind::Unknown;
}

std::string yaml_name_value(std::string_view text, std::string_view fallback) {
  auto v = first_name_line(text);
  // A name line with an empty value falls back just like a missing one.
  return v && !v->empty() ? *v : std::string(fallback);
}

Result<DetectResult> detect_collection(const std::string& path) {
  log::info(kDetectTarget, "[detect_collection] detect_collection: path={}", quote_path(path));
  // Directories and files take separate paths: a directory is judged by its layout, a file by its
  // content.
  if (is_dir(path)) return detect_directory(path);
  return detect_file(path);
}

Result<std::vector<DetectedFile>> scan_collections(const std::string& path) {
  log::info(kDetectTarget, "[detect_collection] scan_collections: path={}", quote_path(path));
  // A single file is sniffed on its own and must be a collection file, or the scan fails.
  if (!is_dir(path)) {
    if (!is_file(path)) return fail("Path not found");
    auto found = sniff_collection_file(path);
    if (!found) return fail("Not a recognized collection file (expected Postman JSON or Insomnia export)");
    log::info(kDetectTarget, "[detect_collection] scan_collections: found 1 collection");
    return std::vector<DetectedFile>{std::move(*found)};
  }
  // A directory that is itself a native collection is returned whole without walking it.
  if (has_folder_file(path)) {
    log::info(kDetectTarget, "[detect_collection] scan_collections: found 1 collection (korvelan dir)");
    return std::vector<DetectedFile>{{text::to_utf8_lossy(path), native_folder_display_name(path), "korvelan"}};
  }
  std::vector<DetectedFile> out;
  scan_dir(path, out, 0, true);
  // A walk that finds nothing is a failure, not an empty list.
  if (out.empty()) return fail("No collection files found in the selected folder");
  log::info(kDetectTarget, "[detect_collection] scan_collections: found {} collection(s)", out.size());
  return out;
}

Result<std::vector<DetectedFile>> scan_environments(const std::string& path) {
  log::info(kDetectTarget, "[detect_collection] scan_environments: path={}", quote_path(path));
  // A single file must be a recognised environment file, or the scan fails.
  if (!is_dir(path)) {
    if (!is_file(path)) return fail("Path not found");
    auto found = sniff_environment_file(path);
    if (!found) return fail("Not a recognized environment file (expected Korvelan YAML, Postman JSON, or Insomnia YAML)");
    log::info(kDetectTarget, "[detect_collection] scan_environments: found 1 environment");
    return std::vector<DetectedFile>{std::move(*found)};
  }
  std::vector<DetectedFile> out;
  // Unlike the collection scan, no folder-file check is made at the root, so every directory below
  // is walked for environment files.
  scan_dir(path, out, 0, false);
  if (out.empty()) return fail("No environment files found in the selected folder");
  log::info(kDetectTarget, "[detect_collection] scan_environments: found {} environment(s)", out.size());
  return out;
}

}  // namespace korvelan::commands::io
