/*
 * Turns folder, request and environment records into YAML text and back. Each writer builds one
 * block mapping with an Emitter in a fixed key order, skipping optional values that are none and
 * defaults the reader restores, and finish() yields the text. Each reader parses the text into a
 * document and hands it to read_record with the record's key list and the indices of required
 * keys; a per-key callback then reads the value at that index into the matching field, passing an
 * error on. Lists and keyed pairs share the read_list and read_keyed helpers.
 */
#include "services/collection_files/collection_files.hpp"

#include "services/collection_files/auth_text.hpp"
#include "services/collection_files/yaml_record.hpp"
#include "platform/yaml/emitter.hpp"
#include "platform/yaml/reader.hpp"

namespace korvelan::services::collection_files {

namespace {

// ---- writing

void write_text_list(yaml::Emitter& e, const std::vector<std::string>& items) {
  // An empty list takes the separate empty_seq form; the key written before it is still present.
  if (items.empty()) return e.empty_seq();
  e.begin_seq();
  for (const auto& s : items) e.text(s);
  e.end_seq();
}

template <class T, class F>
void write_list(yaml::Emitter& e, const std::vector<T>& items, F&& each) {
  if (items.empty()) return e.empty_seq();
  e.begin_seq();
  for (const auto& item : items) {
    e.begin_map();
    each(item);
    e.end_map();
  }
  e.end_seq();
}

void entry(yaml::Emitter& e, std::string_view key, std::string_view text) {
  e.key(key);
  e.text(text);
}

// None leaves out both key and value, so the reader keeps the field's default.
void opt_entry(yaml::Emitter& e, std::string_view key, const std::optional<std::string>& text) {
  if (text) entry(e, key, *text);
}

// Secret variables of folders and environments: key, value, secret (always written).
template <class Var>
void write_vars(yaml::Emitter& e, const std::vector<Var>& vars) {
  // secret is written even when false, unlike the enabled flag of headers and params.
  e.key("vars");
  write_list(e, vars, [&](const Var& v) {
    entry(e, "key", v.key);
    entry(e, "value", v.value);
    e.key("secret");
    e.boolean(v.secret);
  });
}

void write_kv_list(yaml::Emitter& e, std::string_view key, const std::vector<KvPair>& rows) {
  e.key(key);
  write_list(e, rows, [&](const KvPair& kv) {
    entry(e, "key", kv.key);
    entry(e, "value", kv.value);
    // enabled is written only when false; KvPair's default of true restores it on reading.
    if (!kv.enabled) {
      e.key("enabled");
      e.boolean(false);
    }
  });
}

// ---- reading

Result<yaml::NodePtr> document(std::string_view text) {
  auto doc = yaml::parse_document(text);
  // Parse errors get an empty path, so only the message and position appear.
  if (!doc) return fail(yaml::format_error("", doc.error().message, doc.error().mark));
  return *doc;
}

// Assigns a read value to its field, passing the error on.
template <class T>
Result<void> set(T& field, Result<T> value) {
  // On error the field is left unchanged and the error is returned.
  TRY(value);
  field = std::move(*value);
  return {};
}

// A key, a value and one boolean flag: a folder or environment variable (`secret`), a header or
// parameter (`enabled`).
template <class T>
Result<T> read_keyed(const yaml::Node& node, const std::string& path, std::string_view expected,
                     std::string_view flag, bool T::*flag_field) {
  T out;
  // Index 0 is key, 1 is value and 2 the flag; only key and value are required, so a missing flag
  // keeps T's default.
  TRY(read_record(node, path, expected, {"key", "value", flag}, {0, 1},
                  [&](int i, const yaml::Node& value, const std::string& p) -> Result<void> {
                    // flag_field is a member pointer, so one reader serves KvPair, FolderVarFile
                    // and EnvVarFile.
                    if (i == 2) return set(out.*flag_field, read_bool(value, p));
                    return set(i == 0 ? out.key : out.value, read_text(value, p));
                  }));
  return out;
}

Result<KvPair> read_kv(const yaml::Node& node, const std::string& path) {
  return read_keyed(node, path, "struct KvPair", "enabled", &KvPair::enabled);
}

}  // namespace

Result<std::string> write_folder_file(const FolderFile& f) {
  yaml::Emitter e;
  e.begin_map();
  opt_entry(e, "slug", f.slug);
  entry(e, "name", f.name);
  e.key("position");
  e.integer(f.position);
  entry(e, "doc", f.doc);
  entry(e, "pre_script", f.pre_script);
  entry(e, "post_script", f.post_script);
  write_vars(e, f.vars);
  e.end_map();
  return e.finish();
}

Result<std::string> write_request_file(const RequestFile& r) {
  yaml::Emitter e;
  e.begin_map();
  opt_entry(e, "slug", r.slug);
  entry(e, "name", r.name);
  entry(e, "method", r.method);
  entry(e, "url", r.url);
  write_kv_list(e, "headers", r.headers);
  write_kv_list(e, "params", r.params);
  opt_entry(e, "body", r.body);
  opt_entry(e, "pre_script", r.pre_script);
  opt_entry(e, "post_script", r.post_script);
  // auth is written as a nested mapping only when set; the reader treats a missing or null auth as
  // none.
  if (r.auth) auth_config_to_yaml(e, *r.auth);
  // Written only when true, since the field defaults to false.
  if (r.auth_has_secrets) {
    e.key("auth_has_secrets");
    e.boolean(true);
  }
  opt_entry(e, "body_type", r.body_type);
  // Written whenever set, including false; none leaves the key out.
  if (r.ssl_verify) {
    e.key("ssl_verify");
    e.boolean(*r.ssl_verify);
  }
  if (r.timeout_ms) {
    e.key("timeout_ms");
    e.unsigned_integer(*r.timeout_ms);
  }
  opt_entry(e, "protocol", r.protocol);
  // No subprotocols means no key at all, unlike headers and params, whose keys are always written.
  if (!r.subprotocols.empty()) {
    e.key("subprotocols");
    write_text_list(e, r.subprotocols);
  }
  // position is the last key, matching the reader's last index.
  e.key("position");
  e.integer(r.position);
  e.end_map();
  return e.finish();
}

Result<std::string> write_environment_file(const EnvironmentFile& env) {
  yaml::Emitter e;
  e.begin_map();
  entry(e, "name", env.name);
  opt_entry(e, "color", env.color);
  write_vars(e, env.vars);
  e.end_map();
  return e.finish();
}

Result<FolderFile> parse_folder_file(std::string_view text) {
  auto doc = document(text);
  TRY(doc);
  FolderFile f;
  // The case numbers follow this key list, so index 2 is position; only name, index 1, is
  // required.
  TRY(read_record(**doc, "", "struct FolderFile",
                  {"slug", "name", "position", "doc", "pre_script", "post_script", "vars"}, {1},
                  [&](int i, const yaml::Node& v, const std::string& p) -> Result<void> {
                    switch (i) {
                      case 0:
                        return set(f.slug, read_opt_text(v, p));
                      case 1:
                        return set(f.name, read_text(v, p));
                      case 2:
                        return set(f.position, read_i64(v, p));
                      case 3:
                        return set(f.doc, read_text(v, p));
                      case 4:
                        return set(f.pre_script, read_text(v, p));
                      case 5:
                        return set(f.post_script, read_text(v, p));
                      // Index 6, vars.
                      default:
                        return set(f.vars, read_list<FolderVarFile>(v, p, [](const yaml::Node& n, const std::string& q) {
                                     return read_keyed(n, q, "struct FolderVarFile", "secret", &FolderVarFile::secret);
                                   }));
                    }
                  }));
  return f;
}

Result<RequestFile> parse_request_file(std::string_view text) {
  auto doc = document(text);
  TRY(doc);
  RequestFile r;
  // Subprotocols are plain texts, so each item goes through read_text.
  auto text_list = [](const yaml::Node& n, const std::string& q) { return read_text(n, q); };
  TRY(read_record(**doc, "", "struct RequestFile",
                  {"slug", "name", "method", "url", "headers", "params", "body", "pre_script", "post_script", "auth",
                   "auth_has_secrets", "body_type", "ssl_verify", "timeout_ms", "protocol", "subprotocols",
                   "position"},
                  {1, 2, 3}, [&](int i, const yaml::Node& v, const std::string& p) -> Result<void> {
                    switch (i) {
                      case 0:
                        return set(r.slug, read_opt_text(v, p));
                      case 1:
                        return set(r.name, read_text(v, p));
                      case 2:
                        return set(r.method, read_text(v, p));
                      case 3:
                        return set(r.url, read_text(v, p));
                      case 4:
                        return set(r.headers, read_list<KvPair>(v, p, read_kv));
                      case 5:
                        return set(r.params, read_list<KvPair>(v, p, read_kv));
                      case 6:
                        return set(r.body, read_opt_text(v, p));
                      case 7:
                        return set(r.pre_script, read_opt_text(v, p));
                      case 8:
                        return set(r.post_script, read_opt_text(v, p));
                      case 9: {
                        // An explicit null clears auth; any other value must be an auth mapping.
                        if (is_null_node(v)) {
                          r.auth.reset();
                          return {};
                        }
                        auto a = auth_config_from_yaml(v, p);
                        TRY(a);
                        r.auth = std::move(*a);
                        return {};
                      }
                      case 10:
                        return set(r.auth_has_secrets, read_bool(v, p));
                      case 11:
                        return set(r.body_type, read_opt_text(v, p));
                      case 12:
                        return set(r.ssl_verify, read_opt_bool(v, p));
                      case 13:
                        return set(r.timeout_ms, read_opt_u64(v, p));
                      case 14:
                        return set(r.protocol, read_opt_text(v, p));
                      case 15:
                        return set(r.subprotocols, read_list<std::string>(v, p, text_list));
                      // Index 16, position.
                      default:
                        return set(r.position, read_i64(v, p));
                    }
                  }));
  return r;
}

Result<EnvironmentFile> parse_environment_file(std::string_view text) {
  auto doc = document(text);
  TRY(doc);
  EnvironmentFile env;
  // Only name is required; index 2, vars, falls through to the last return.
  TRY(read_record(**doc, "", "struct EnvironmentFile", {"name", "color", "vars"}, {0},
                  [&](int i, const yaml::Node& v, const std::string& p) -> Result<void> {
                    if (i == 0) return set(env.name, read_text(v, p));
                    if (i == 1) return set(env.color, read_opt_text(v, p));
                    return set(env.vars, read_list<EnvVarFile>(v, p, [](const yaml::Node& n, const std::string& q) {
                                 return read_keyed(n, q, "struct EnvVarFile", "secret", &EnvVarFile::secret);
                               }));
                  }));
  return env;
}

}  // namespace korvelan::services::collection_files
