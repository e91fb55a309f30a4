/*
 * Derives the names that stored items are known by. slugify turns a name into letters and digits
 * joined by single dashes. unique_slug and next_copy_name then count matching rows in the folders,
 * requests, environments or workspaces table, numbering candidates from 2 until one is free.
 * sanitize_file_name makes a name usable on disk and never touches the database. saved_var_uuids
 * hands the stored uuids of one environment or folder to the keys of a save. Only fixed table and
 * column names are formatted into SQL; every user value is bound as a parameter.
 */
#include "db/identity.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "db/access.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::db {
namespace {

// Letters of any script and all three numeric categories survive into a slug; punctuation, symbols
// and spaces do not.
bool is_slug_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace

std::string slugify(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  out.reserve(trimmed.size());
  bool pending_dash = false;
  // Walks code points rather than UTF-16 units, so a surrogate pair advances i by 2. A separator
  // only marks a dash as pending, and only once something has been written. Leading separators
  // therefore vanish, a run of them yields one dash, and a dash still pending at the end is never
  // written. Example: "  Hello, World 2" gives "hello-world-2".
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (!is_slug_char(c)) {
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) out.push_back('-');
    pending_dash = false;
    icu::UnicodeString one(c);
    one.toUTF8String(out);
  }
  // A name with no letters or digits, such as "!!!" or an empty one, still gets a usable slug.
  if (out.empty()) return "item";
  return out;
}

Result<bool> slug_exists(Connection& conn, std::string_view probe, std::string_view slug) {
  auto n = conn.query_row<std::int64_t>(probe, {slug}, [](const Row& r) { return r.get<std::int64_t>(0); });
  TRY(n);
  return *n > 0;
}

Result<std::string> unique_slug(Connection& conn, std::string_view table, std::string_view name) {
  std::string_view probe;
  // The table name only selects one of two fixed probe texts, so no caller text reaches the SQL.
  if (table == "folders") {
    probe = "SELECT COUNT(*) FROM folders WHERE slug = ?1";
  } else if (table == "requests") {
    probe = "SELECT COUNT(*) FROM requests WHERE slug = ?1";
  } else {
    return fail(fmt::format("unique_slug: unknown table {}", table));
  }
  const std::string slug = slugify(name);
  auto taken = slug_exists(conn, probe, slug);
  TRY(taken);
  if (!*taken) return slug;
  // The bare slug is tried first, then suffixes from 2: with "report" and "report-2" taken, the
  // result is "report-3". A failing probe ends the search with its database error.
  for (int n = 2; n <= 10000; ++n) {
    std::string candidate = fmt::format("{}-{}", slug, n);
    auto t = slug_exists(conn, probe, candidate);
    TRY(t);
    if (!*t) return candidate;
  }
  return fail(fmt::format("unique_slug: exhausted 10000 candidates for base {}", slug));
}

std::string_view copy_name_base(std::string_view name) {
  // "Notes (12)" gives "Notes". "Report (v2)", "Notes(3)" and "Notes ()" come back unchanged,
  // because the suffix needs a space, parentheses and at least one digit.
  if (!name.ends_with(')')) return name;
  const auto open = name.rfind(" (");
  if (open == std::string_view::npos) return name;
  const std::string_view digits = name.substr(open + 2, name.size() - open - 3);
  if (open + 2 > name.size() - 1 || digits.empty()) return name;
  for (char c : digits)
    if (c < '0' || c > '9') return name;
  return name.substr(0, open);
}

Result<std::string> next_copy_name(Connection& conn, std::string_view kind, std::string_view name) {
  std::string_view probe;
  if (kind == "folders") {
    probe = "SELECT COUNT(*) FROM folders WHERE name = ?1";
  } else if (kind == "requests") {
    probe = "SELECT COUNT(*) FROM requests WHERE name = ?1";
  } else if (kind == "environments") {
    probe = "SELECT COUNT(*) FROM environments WHERE name = ?1";
  } else if (kind == "workspaces") {
    probe = "SELECT COUNT(*) FROM workspaces WHERE name = ?1";
  } else {
    return fail(fmt::format("next_copy_name: unknown kind {}", kind));
  }
  const std::string_view base = copy_name_base(name);
  // Numbering always starts at 2 and the base itself is never returned. So "Notes" gives "Notes
  // (2)" when that is free, and copying "Notes (2)" also starts again from "Notes (2)", reaching
  // "Notes (3)" when it is taken.
  for (int n = 2; n <= 10000; ++n) {
    std::string candidate = fmt::format("{} ({})", base, n);
    auto count = conn.query_row<std::int64_t>(probe, {candidate}, [](const Row& r) { return r.get<std::int64_t>(0); });
    TRY_CTX("next_copy_name: COUNT query failed", count);
    if (*count == 0) return candidate;
  }
  return fail(fmt::format("next_copy_name: exhausted 10000 candidates for base {}", base));
}

std::string sanitize_file_name(std::string_view name) {
  std::string out(text::trim(name));
  bool only_dots = true;
  // Works on bytes: every byte of a non-ASCII UTF-8 character is above 0x7F, so none matches a
  // case and all pass through unchanged. only_dots is checked after replacement, so "/" becomes
  // "-" while "." and ".." become "_".
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '-';
        break;
      default:
        break;
    }
    if (c != '.') only_dots = false;
  }
  if (out.empty() || only_dots) return "_";
  return out;
}

Result<VarUuids> saved_var_uuids(Connection& conn, std::string_view table, std::int64_t owner_id,
                                 const std::vector<std::string>& keys) {
  // Only the two fixed table names reach the SQL text.
  std::string_view owner;
  // The table name picks its owner column, and these two fixed pairs are the only text formatted
  // into the query.
  if (table == "env_vars") owner = "env_id";
  else if (table == "folder_vars") owner = "folder_id";
  else return fail(fmt::format("saved_var_uuids: unknown table {}", table));
  auto current = conn.query_map<std::pair<std::string, std::string>>(
      fmt::format("SELECT uuid, key FROM {} WHERE {} = ?1 AND uuid IS NOT NULL AND uuid != '' ORDER BY position ASC, "
                  "id ASC",
                  table, owner),
      {owner_id}, [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        auto c = r.get_all<std::string, std::string>();
        TRY(c);
        return std::pair{std::move(std::get<0>(*c)), std::move(std::get<1>(*c))};
      });
  TRY(current);
  VarUuids out;
  // taken marks stored rows already handed out, so duplicate keys get distinct uuids. Stored rows
  // (u1,A), (u2,A), (u3,B) and keys A, A, A, C give u1, u2 and then two new uuids, with reused
  // true, true, false, false. Matching follows position order, then id order.
  std::vector<bool> taken(current->size(), false);
  for (const auto& key : keys) {
    std::optional<std::string> uuid;
    for (std::size_t i = 0; i < current->size() && !uuid; ++i)
      if (!taken[i] && (*current)[i].second == key) {
        taken[i] = true;
        // Moving the uuid out is harmless, because a taken row is never read again.
        uuid = std::move((*current)[i].first);
      }
    out.reused.push_back(uuid.has_value());
    out.uuids.push_back(uuid ? std::move(*uuid) : new_uuid());
  }
  return out;
}

}  // namespace korvelan::db
