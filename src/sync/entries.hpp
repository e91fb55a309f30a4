#pragma once
// Helpers the command families use on document entries.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/kv_rows.hpp"
#include "keychain/keychain.hpp"
#include "platform/base/result.hpp"
#include "platform/crdt/doc.hpp"

namespace korvelan::sync {

// The text of a document value: a string unchanged; numbers in plain decimal (no exponent, no
// ".0"); big integers in decimal; "true"/"false"; "null"; strings inside arrays and maps
// unquoted; a shared text its content; XML its string form; an unresolved reference "".
std::string doc_value_to_string(const crdt::Value& value);
// The same for a key of a map; an absent key gives "".
std::string doc_field_text(const crdt::MapRef& map, std::string_view key);

// Writes the flag and value part of one variable entry: `is_secret` 1/0; `value` set for a
// plain variable and removed for a secret one; `encrypted_value` always removed.
void put_var_entry_in_doc(crdt::MapRef entry, crdt::Transaction& tx, std::string_view value, bool is_secret);

// The keys of the `env_vars` entries (nested maps) whose `env_uuid` text equals `env_uuid`.
std::vector<std::string> find_env_var_entries(const crdt::MapRef& env_vars, std::string_view env_uuid);

// The nested map under `uuid` in the root map `root`: "doc missing '{root}' top-level map" or
// "{kind} {uuid} not found in synced doc".
Result<crdt::MapRef> doc_entry(const crdt::Doc& doc, std::string_view root, std::string_view kind,
                               const std::string& uuid);

// Writes one nested map per row under a fresh uuid into `list`: key, value, position, enabled.
void put_kv_rows_in_doc(crdt::MapRef list, crdt::Transaction& tx, const std::vector<db::KvRow>& rows);

// Puts a request's authentication JSON into its entry: "" as `auth` = "" (no `auth_encrypted`);
// otherwise sealed under the workspace's data key as `auth_encrypted` (and `auth` removed).
// Fails, writing nothing, with "no data_key for ws {}" or "auth encrypt failed for ws {}: {}".
Result<void> protect_request_auth(crdt::MapRef entry, crdt::Transaction& tx, const keychain::Uuid128& workspace,
                                  keychain::Keychain* keychain, std::string_view auth_json);

}  // namespace korvelan::sync
