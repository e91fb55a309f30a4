/*
 * Renders sync-document values as plain text and writes request, variable and key-value entries
 * into a document map. doc_value_to_string picks a path by value kind: plain values go through
 * any_text, which recurses through arrays and objects and uses number_text for numbers, and shared
 * types go through shared_text, which recurses through nested maps. The writers use the caller's
 * open transaction and only set or remove keys of the map they are given.
 */
#include "sync/entries.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/crypto/seal.hpp"
#include "platform/text/ids.hpp"
#include "db/access.hpp"
#include "sync/document.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::sync {

namespace {

std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[400];
  // With a format but no precision, to_chars gives the shortest fixed text that reads back as the
  // same double: 1.5 gives "1.5", 100.0 gives "100", and 1e21 gives 22 digits with no exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string any_text(const crdt::Any& a, bool nested);

std::string join_array(const crdt::AnyArray& arr) {
  std::string out = "[";
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (i) out += ", ";
    out += any_text(arr[i], true);
  }
  return out + "]";
}

std::string any_text(const crdt::Any& a, bool nested) {
  if (a.is_undefined()) return "undefined";
  if (a.is_null()) return "null";
  if (auto b = a.as_bool()) return *b ? "true" : "false";
  if (auto d = a.as_number()) return number_text(*d);
  if (auto i = a.as_bigint()) return std::to_string(*i);
  if (auto s = a.as_string()) return *s;
  // Binary data renders as its byte values in array form, so the bytes 1 and 2 give "[1, 2]".
  if (auto b = a.as_binary()) {
    crdt::AnyArray bytes;
    for (auto x : *b) bytes.push_back(crdt::Any::number(x));
    return join_array(bytes);
  }
  if (auto arr = a.as_array()) return join_array(*arr);
  (void)nested;
  // Anything not matched above is read as an object, and its members render as "k: v" in the
  // object's own iteration order.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : *a.as_object()) {
    if (!first) out += ", ";
    first = false;
    out += k + ": " + any_text(v, true);
  }
  return out + "}";
}

std::string shared_text(const crdt::TypeRef& t, int depth) {
  using K = crdt::TypeKind;
  // Nested maps add one level per call, and past 256 levels a value renders as "" instead of
  // recursing further.
  if (depth > 256) return "";
  switch (t.kind()) {
    case K::Text:
    case K::XmlText:
    case K::XmlElement:
    case K::XmlFragment: return t.to_string();
    case K::Array: {
      // Arrays render from their JSON form, strings unquoted.
      return any_text(crdt::json_to_any(t.to_json()), true);
    }
    default: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : t.entries()) {
        if (!first) out += ", ";
        first = false;
        std::string inner;
        // Nested shared types carry the depth count on, while plain values go through
        // doc_value_to_string.
        if (auto s = v.as_shared()) inner = shared_text(*s, depth + 1);
        else inner = doc_value_to_string(v);
        out += k + ": " + inner;
      }
      return out + "}";
    }
  }
}

}  // namespace

std::string doc_value_to_string(const crdt::Value& value) {
  switch (value.kind) {
    case crdt::Value::Kind::Any: return any_text(value.any, false);
    case crdt::Value::Kind::Shared: return shared_text(*value.as_shared(), 0);
    case crdt::Value::Kind::Doc: return value.guid;
    case crdt::Value::Kind::Unresolved: return "";
  }
  return "";
}

std::string doc_field_text(const crdt::MapRef& map, std::string_view key) {
  auto v = map.get(key);
  return v ? doc_value_to_string(*v) : std::string();
}

void put_var_entry_in_doc(crdt::MapRef entry, crdt::Transaction& tx, std::string_view value, bool is_secret) {
  set_doc_number(tx, entry, "is_secret", is_secret ? 1 : 0);
  if (is_secret) entry.remove(tx, "value");
  else entry.set_string(tx, "value", std::string(value));
  entry.remove(tx, "encrypted_value");
}

std::vector<std::string> find_env_var_entries(const crdt::MapRef& env_vars, std::string_view env_uuid) {
  std::vector<std::string> out;
  for (const auto& [key, value] : env_vars.entries()) {
    auto entry = value.as_map();
    if (!entry) continue;
    // Compares text forms, so a non-string env_uuid can match only through its rendering.
    if (doc_field_text(*entry, "env_uuid") == env_uuid) out.push_back(key);
  }
  return out;
}

Result<crdt::MapRef> doc_entry(const crdt::Doc& doc, std::string_view root, std::string_view kind,
                               const std::string& uuid) {
  auto m = doc_root(doc, root);
  // A missing root map returns doc_root's failure unchanged.
  TRY(m);
  auto v = m->get(uuid);
  auto e = v ? v->as_map() : std::nullopt;
  if (!e) return fail(fmt::format("{} {} not found in synced doc", kind, uuid));
  return *e;
}

void put_kv_rows_in_doc(crdt::MapRef list, crdt::Transaction& tx, const std::vector<db::KvRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row gets a freshly made uuid, so calling this twice appends a second set instead of
    // replacing the first.
    auto e = list.insert_map(tx, db::new_uuid());
    e.set_string(tx, "key", rows[i].key);
    e.set_string(tx, "value", rows[i].value);
    // position is the row's index in `rows`, starting at 0, and enabled is 0 only for the exact
    // text "0", so "" gives 1.
    set_doc_number(tx, e, "position", static_cast<std::int64_t>(i));
    set_doc_number(tx, e, "enabled", rows[i].enabled == "0" ? 0 : 1);
  }
}

Result<void> protect_request_auth(crdt::MapRef entry, crdt::Transaction& tx, const keychain::Uuid128& workspace,
                                  keychain::Keychain* keychain, std::string_view auth_json) {
  if (auth_json.empty()) {
    entry.set_string(tx, "auth", "");
    entry.remove(tx, "auth_encrypted");
    return {};
  }
  // A null keychain falls back to the process-wide one, and when that is unset too, no key is
  // looked up and the call fails.
  if (!keychain) keychain = keychain::global_keychain().get();
  std::optional<keychain::Key32> key = keychain ? keychain::keychain_data_key(*keychain, workspace) : std::nullopt;
  if (!key) return fail("no data_key for ws " + text::uuid_to_string(workspace));
  auto sealed = crypto::seal_string(*key, auth_json);
  // The key copy is wiped before the seal result is checked, so it is cleared on both the success
  // and the failure path.
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return fail("auth encrypt failed for ws " + text::uuid_to_string(workspace) + ": " + sealed.error().debug());
  entry.set_string(tx, "auth_encrypted", std::move(*sealed));
  entry.remove(tx, "auth");
  return {};
}

}  // namespace korvelan::sync
