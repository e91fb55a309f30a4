/*
 * Copies one workspace's SQLite rows into its sync document, inside a document transaction opened
 * by the caller. Fields are written only when they differ from the document, so unchanged rows add
 * nothing to the transaction's update. Entries are only created or updated. Entries whose rows are
 * gone stay in the document, except header and param lists, which are replaced whole. Secret
 * variable values are never written, request authentication goes through `protect_request_auth`
 * with the workspace's data key, and that key is wiped on every return path.
 */
#include "sync/write_workspace.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <tuple>

#include "db/rows.hpp"
#include "db/sync_target.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/text/ids.hpp"
#include "sync/document.hpp"
#include "sync/entries.hpp"

namespace korvelan::sync {
namespace {

// Returns the existing nested map under `key`. A missing value, or one that is not a map, is
// replaced by a new empty map.
crdt::MapRef ensure_entry(crdt::Transaction& tx, crdt::MapRef map, const std::string& key) {
  if (auto v = map.get(key))
    if (auto m = v->as_map()) return *m;
  return map.insert_map(tx, key);
}

// String values are compared directly. Values of other kinds are compared through their
// `doc_value_to_string` text, and a missing key always counts as different.
void set_text_if_different(crdt::Transaction& tx, crdt::MapRef map, std::string_view key, const std::string& text) {
  if (auto v = map.get(key)) {
    const std::string* s = v->as_string();
    if (s ? *s == text : doc_value_to_string(*v) == text) return;
  }
  map.set_string(tx, key, text);
}

// Yields a value only for plain numbers or bigints. Any other kind gives nullopt, which callers
// treat as "different".
std::optional<std::int64_t> number_of(const std::optional<crdt::Value>& v) {
  if (!v || v->kind != crdt::Value::Kind::Any) return std::nullopt;
  if (!v->any.is_number() && !v->any.is_bigint()) return std::nullopt;
  return crdt::integer_of(v->any);
}

void set_number_if_different(crdt::Transaction& tx, crdt::MapRef map, std::string_view key, std::int64_t n) {
  if (auto cur = number_of(map.get(key)); cur && *cur == n) return;
  set_doc_number(tx, map, key, n);
}

// `Ts` are the column types of each row. All rows are read before `f` runs, and the first error
// from `f` stops the loop and is returned.
template <class... Ts, class F>
Result<void> each_row(db::Connection& conn, std::string_view sql, db::Params params, F&& f) {
  auto rows = conn.query_map<std::tuple<Ts...>>(sql, params, [](const db::Row& r) { return r.get_all<Ts...>(); });
  TRY(rows);
  for (auto& row : *rows)
    TRY(std::apply(f, std::move(row)));
  return {};
}

// A null id gives "". A failed or empty lookup also gives "", which matches a top-level folder.
std::string folder_uuid_or_empty(db::Connection& conn, std::optional<std::int64_t> id) {
  if (!id) return "";
  auto u = conn.query_row<std::string>("SELECT uuid FROM folders WHERE id = ?1", {*id},
                                       [](const db::Row& r) { return r.get<std::string>(0); });
  return u ? *u : std::string();
}

using Kv = std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>;

// The list is left alone only when it has the same count as the rows and every row's uuid maps to
// an entry with equal fields. A missing position counts as 0 and a missing enabled as 1. Otherwise
// the list map is replaced whole, so stale entries disappear.
Result<void> sync_list(db::Connection& conn, crdt::Transaction& tx, crdt::MapRef entry, std::string_view key,
                       std::string_view sql, std::int64_t request_id) {
  auto rows = conn.query_map<Kv>(sql, {request_id}, [](const db::Row& r) {
    return r.get_all<std::string, std::string, std::string, std::int64_t, std::int64_t>();
  });
  TRY(rows);
  bool same = false;
  if (auto v = entry.get(key)) {
    if (auto list = v->as_map(); list && list->size() == rows->size()) {
      same = true;
      for (const auto& [uuid, k, value, position, enabled] : *rows) {
        auto e = list->get(uuid);
        auto m = e ? e->as_map() : std::nullopt;
        if (!m || doc_field_text(*m, "key") != k || doc_field_text(*m, "value") != value ||
            number_of(m->get("position")).value_or(0) != position || number_of(m->get("enabled")).value_or(1) != enabled) {
          same = false;
          break;
        }
      }
    }
  }
  if (same) return {};
  auto list = entry.insert_map(tx, key);
  for (const auto& [uuid, k, value, position, enabled] : *rows) {
    auto e = list.insert_map(tx, uuid);
    e.set_string(tx, "key", k);
    e.set_string(tx, "value", value);
    set_doc_number(tx, e, "position", position);
    set_doc_number(tx, e, "enabled", enabled);
  }
  return {};
}

}  // namespace

// Succeeds only when a row is found. Any query error is passed on, including the one for no rows.
Result<void> environment_name_exists(db::Connection& conn, std::string_view name, std::int64_t workspace_id) {
  auto r = conn.query_row<std::int64_t>("SELECT 1 FROM environments WHERE name = ?1 AND workspace_id = ?2",
                                        {name, workspace_id}, [](const db::Row& row) { return row.get<std::int64_t>(0); });
  TRY(r);
  return {};
}

Result<void> write_workspace_to_doc(db::Connection& conn, crdt::Doc& doc, crdt::Transaction& tx,
                                    std::string_view workspace_uuid, keychain::Keychain* kc) {
  auto ws_id = conn.query_row<std::int64_t>("SELECT id FROM workspaces WHERE uuid = ?1", {workspace_uuid},
                                            [](const db::Row& r) { return r.get<std::int64_t>(0); });
  TRY(ws_id);
  std::vector<crdt::MapRef> roots;
  for (auto name : kRootMaps) {
    auto m = doc.root_map(name);
    // A missing root fails with the database's no-rows text.
    if (!m || !m->is_map()) return fail(std::string(db::kNoRows));
    roots.push_back(*m);
  }
  // The indices follow the order of `kRootMaps`. Index 0 holds the workspace's own fields.
  const crdt::MapRef folders = roots[1], requests = roots[2], environments = roots[3], env_vars = roots[4],
                     folder_vars = roots[5];

  // Name and position are written only when the document has no name yet, so an existing name is
  // never overwritten from the row.
  if (!roots[0].contains("name")) {
    auto ws = conn.query_row<std::tuple<std::string, std::int64_t>>(
        "SELECT name, position FROM workspaces WHERE id = ?1", {*ws_id},
        [](const db::Row& r) { return r.get_all<std::string, std::int64_t>(); });
    TRY(ws);
    roots[0].set_string(tx, "name", std::get<0>(*ws));
    set_doc_number(tx, roots[0], "position", std::get<1>(*ws));
  }

  auto folder_rows = conn.query_map<db::FolderRow>(fmt::format("{} WHERE workspace_id = ?1", db::kFolderColumns),
                                                   {*ws_id}, db::read_folder_row);
  TRY(folder_rows);
  for (const auto& f : *folder_rows) {
    // A folder without a uuid fails the whole write. Earlier writes in the transaction stay up to
    // the caller.
    if (!f.uuid) return fail(fmt::format("folder {} has no uuid", f.id));
    auto e = ensure_entry(tx, folders, *f.uuid);
    set_text_if_different(tx, e, "name", f.name);
    set_text_if_different(tx, e, "parent_folder_uuid", folder_uuid_or_empty(conn, f.parent_folder_id));
    set_number_if_different(tx, e, "position", f.position);
    set_text_if_different(tx, e, "slug", f.slug.value_or(""));
    set_text_if_different(tx, e, "doc", f.doc);
    set_text_if_different(tx, e, "pre_script", f.pre_script);
    set_text_if_different(tx, e, "post_script", f.post_script);
  }

  // For a secret, both the plain and the encrypted value are removed from the entry, so no value
  // reaches the document.
  auto put_var = [&](crdt::MapRef e, const std::string& value, std::int64_t secret) {
    if (secret != 0) {
      e.remove(tx, "value");
      e.remove(tx, "encrypted_value");
    } else {
      set_text_if_different(tx, e, "value", value);
    }
  };
  if (auto r = each_row<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t>(
          conn,
          "SELECT v.uuid, f.uuid, COALESCE(v.key,''), COALESCE(v.value,''), v.position, COALESCE(v.is_secret, 0) FROM "
          "folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.workspace_id = ?1",
          {*ws_id},
          [&](std::string uuid, std::string owner, std::string key, std::string value, std::int64_t position,
              std::int64_t secret) -> Result<void> {
            auto e = ensure_entry(tx, folder_vars, uuid);
            set_text_if_different(tx, e, "folder_uuid", owner);
            set_text_if_different(tx, e, "key", key);
            put_var(e, value, secret);
            set_number_if_different(tx, e, "position", position);
            set_number_if_different(tx, e, "is_secret", secret);
            return {};
          });
      !r)
    return r;

  // `global` holds the process keychain for the rest of the call, so `kc` stays valid.
  std::shared_ptr<keychain::Keychain> global;
  if (!kc) {
    global = keychain::global_keychain();
    kc = global.get();
  }
  const auto ws_key_id = text::parse_uuid(workspace_uuid);
  std::optional<keychain::Key32> data_key;
  // The data key exists only when there is a keychain and the workspace uuid parses. Otherwise
  // sealed auth cannot be opened.
  if (kc && ws_key_id) data_key = keychain::keychain_data_key(*kc, *ws_key_id);
  // The destructor cleanses the key on every return, including early returns through `TRY`.
  struct Wipe {
    std::optional<keychain::Key32>& k;
    ~Wipe() {
      if (k) OPENSSL_cleanse(k->data(), k->size());
    }
  } wipe{data_key};

  auto reqs = db::select_requests(conn, "workspace_id = ?1", {*ws_id});
  TRY(reqs);
  for (const auto& q : *reqs) {
    if (!q.uuid) return fail(db::missing_uuid_text("requests", q.id));
    const std::string& uuid = *q.uuid;
    const std::string auth = q.auth.value_or("");
    const std::string folder_uuid = folder_uuid_or_empty(conn, q.folder_id);
    auto e = ensure_entry(tx, requests, uuid);
    set_text_if_different(tx, e, "name", q.name);
    set_text_if_different(tx, e, "method", q.method);
    set_text_if_different(tx, e, "url", q.url);
    set_text_if_different(tx, e, "body", q.body.value_or(""));
    // A missing body type is written as "json".
    set_text_if_different(tx, e, "body_type", q.body_type.value_or("json"));
    set_text_if_different(tx, e, "folder_uuid", folder_uuid);
    set_number_if_different(tx, e, "position", q.position);
    set_text_if_different(tx, e, "pre_script", q.pre_script.value_or(""));
    set_text_if_different(tx, e, "post_script", q.post_script.value_or(""));
    // The authentication the entry carries now: opened when sealed (unopenable counts as different).
    std::optional<std::string> current;
    // Sealed auth that cannot be opened leaves `current` empty. That differs from every string, so
    // the auth is rewritten.
    if (auto sealed = e.get("auth_encrypted")) {
      if (sealed->as_string() && data_key)
        if (auto o = crypto::open_sealed_string(*sealed->as_string(), *data_key)) current = std::move(*o);
    } else if (auto a = e.get("auth")) {
      // Plain auth that is not a string is compared through its text form.
      current = a->as_string() ? *a->as_string() : doc_value_to_string(*a);
    } else {
      current = std::string();
    }
    if (current != auth) {
      // An unparsable workspace uuid is passed as the all-zero `Uuid128`.
      TRY(protect_request_auth(e, tx, ws_key_id.value_or(keychain::Uuid128{}), kc, auth));
    }
    set_number_if_different(tx, e, "ssl_verify", q.ssl_verify.value_or(1));
    // The timeout is written only when the row has one. An earlier value stays otherwise.
    if (q.timeout_ms) set_number_if_different(tx, e, "timeout_ms", *q.timeout_ms);
    set_text_if_different(tx, e, "slug", q.slug.value_or(""));
    set_text_if_different(tx, e, "protocol", q.protocol);
    set_text_if_different(tx, e, "subprotocols", q.subprotocols);
    TRY(sync_list(conn, tx, e, "headers",
                  "SELECT uuid, COALESCE(key,''), COALESCE(value,''), position, COALESCE(enabled, 1) FROM "
                  "request_headers WHERE request_id = ?1",
                  q.id));
    TRY(sync_list(conn, tx, e, "params",
                  "SELECT uuid, COALESCE(key,''), COALESCE(value,''), position, COALESCE(enabled, 1) FROM "
                  "request_params WHERE request_id = ?1",
                  q.id));
  }

  if (auto r = each_row<std::string, std::string, std::int64_t, std::optional<std::string>>(
          conn, "SELECT uuid, name, position, color FROM environments WHERE workspace_id = ?1", {*ws_id},
          [&](std::string uuid, std::string name, std::int64_t position, std::optional<std::string> color) -> Result<void> {
            auto e = ensure_entry(tx, environments, uuid);
            set_text_if_different(tx, e, "name", name);
            set_number_if_different(tx, e, "position", position);
            // The color is written only when present. A removed color stays in the document.
            if (color) set_text_if_different(tx, e, "color", *color);
            return {};
          });
      !r)
    return r;

  // The column order here is is_secret and then position, the reverse of the folder-variable
  // query, and the lambda's parameters follow it.
  return each_row<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t>(
      conn,
      "SELECT v.uuid, e.uuid, COALESCE(v.key,''), COALESCE(v.value,''), v.is_secret, v.position FROM env_vars v JOIN "
      "environments e ON e.id = v.env_id WHERE e.workspace_id = ?1",
      {*ws_id},
      [&](std::string uuid, std::string owner, std::string key, std::string value, std::int64_t secret,
          std::int64_t position) -> Result<void> {
        auto e = ensure_entry(tx, env_vars, uuid);
        set_text_if_different(tx, e, "env_uuid", owner);
        set_text_if_different(tx, e, "key", key);
        put_var(e, value, secret);
        set_number_if_different(tx, e, "is_secret", secret);
        set_number_if_different(tx, e, "position", position);
        return {};
      });
}

}  // namespace korvelan::sync
