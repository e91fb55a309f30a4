#pragma once
// Identity rules of stored items: slugs, copy names, file names and the uuids of saved variables.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::db {

// The slug of a name: Unicode white space trimmed, full lower-case mapping, every character that
// is neither Alphabetic nor numeric (Nd, Nl, No) turned into "-", runs of "-" collapsed and cut at
// both ends; "item" when nothing is left.
std::string slugify(std::string_view name);

// Whether the probe ("SELECT COUNT(*) FROM t WHERE slug = ?1") counts a row with `slug`. A failing
// probe is returned as its database error.
Result<bool> slug_exists(Connection& conn, std::string_view probe, std::string_view slug);

// A slug for `name` that no row of `table` ("folders" or "requests") has in any workspace: the
// slug itself, else slug-2 ... slug-10000. Fails with "unique_slug: unknown table {}",
// "unique_slug: exhausted 10000 candidates for base {}", or the text of a failing probe.
Result<std::string> unique_slug(Connection& conn, std::string_view table, std::string_view name);

// A free copy name for `name` among every row of the kind's table ("folders", "requests",
// "environments", "workspaces"): a trailing " (digits)" is cut off, then "base (2)" ...
// "base (10000)". Fails with "next_copy_name: COUNT query failed: {}",
// "next_copy_name: exhausted 10000 candidates for base {}" or "next_copy_name: unknown kind {}".
Result<std::string> next_copy_name(Connection& conn, std::string_view kind, std::string_view name);

// The base that next_copy_name numbers: `name` without a trailing " (digits)".
std::string_view copy_name_base(std::string_view name);

// A name usable as one file or directory name: Unicode white space trimmed, each of / \ : * ? " < >
// | replaced by "-"; "_" when the result is empty or only dots. Length is not limited.
std::string sanitize_file_name(std::string_view name);

// The uuids a synced save gives the variables of one environment (`table` "env_vars") or folder
// ("folder_vars"), one per key in order: a key already stored keeps the uuid of its first stored
// variable not taken by an earlier key (other machines keep the secret values they hold for it),
// any other key gets a new uuid. Stored rows without a uuid take no part. Fails with
// "saved_var_uuids: unknown table {}" or the database text of the read.
struct VarUuids {
  std::vector<std::string> uuids;
  std::vector<bool> reused;  // the uuid is that of a stored variable
};
Result<VarUuids> saved_var_uuids(Connection& conn, std::string_view table, std::int64_t owner_id,
                                 const std::vector<std::string>& keys);

}  // namespace korvelan::db
