// The engine's work outside the cycle: workspace metadata and its one-time back-fill, pending key
// shares, the hydration of missing data keys and the organisation and invitation caches.
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "platform/crypto/seal.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"
#include "sync/engine_ops.hpp"

namespace korvelan::sync {

namespace {
constexpr std::string_view kTickTarget = "korvelan_lib::sync::engine";
constexpr std::string_view kTickOpsTarget = "korvelan_lib::sync::engine::sync_ops";
constexpr std::size_t kMetadataNameMax = 200;

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t tick_utf8_len(unsigned char lead) {
  // Leads 0xF0–0xF7 give 4, 0xE0–0xEF give 3, 0xC0–0xDF give 2; 0xF8 and above, continuation bytes
  // and ASCII give 1.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}
}  // namespace

std::string metadata_name(std::string_view stored) {
  std::string out;
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < stored.size() && scalars < kMetadataNameMax;) {
    const auto lead = static_cast<unsigned char>(stored[i]);
    // Clamped so a sequence cut off at the end of the text never reads past it.
    std::size_t len = std::min(tick_utf8_len(lead), stored.size() - i);
    bool control = false;
    if (len == 1) {
      // C0 controls and DEL are dropped while tab is kept, so "a\x01b" becomes "ab".
      control = (lead < 0x20 && lead != '\t') || lead == 0x7F;
    } else if (len == 2 && lead == 0xC2) {
      const auto second = static_cast<unsigned char>(stored[i + 1]);
      control = second >= 0x80 && second <= 0x9F;  // U+0080..U+009F
    }
    // Dropped characters do not count toward the 200-scalar limit.
    if (!control) {
      out.append(stored.substr(i, len));
      ++scalars;
    }
    i += len;
  }
  // A name made only of controls, or empty, becomes "Workspace".
  return out.empty() ? std::string("Workspace") : out;
}

Result<WorkspaceMetadata> load_workspace_metadata(db::DbMutex& db, std::string_view uuid) {
  auto guard = db.lock();
  TRY_CTX("db lock", guard);
  // A missing workspace row fails the whole metadata load.
  auto row = (*guard)->query_row<std::tuple<std::int64_t, std::string>>(
      "SELECT id, name FROM workspaces WHERE uuid = ?1", {uuid},
      [](const db::Row& r) { return r.get_all<std::int64_t, std::string>(); });
  TRY_CTX("read workspace row", row);
  auto count = (*guard)->query_row<std::int64_t>("SELECT COUNT(*) FROM requests WHERE workspace_id = ?1",
                                                 {std::get<0>(*row)}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  TRY_CTX("count requests", count);
  WorkspaceMetadata m;
  m.name = metadata_name(std::get<1>(*row));
  // The count is clamped, so any value above INT32_MAX is sent as INT32_MAX.
  m.stored_request_count = static_cast<std::int32_t>(std::min<std::int64_t>(*count, INT32_MAX));
  return m;
}

Result<void> backfill_workspace_metadata(const EngineInputs& in, std::string_view token) {
  {
    auto guard = in.db->lock();
    TRY_CTX("db lock", guard);
    auto flag = (*guard)->query_row<std::optional<std::string>>(
        "SELECT value FROM ui_state WHERE key = ?1", {kBackfillFlagKey},
        [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    // A flag row with a non-NULL value means the back-fill already ran; a NULL value or no row
    // lets it run.
    if (flag && *flag) return {};
    if (!flag && flag.error() != db::kNoRows) return fail("read backfill flag: " + flag.error());
  }
  std::vector<std::string> uuids;
  {
    auto guard = in.db->lock();
    TRY_CTX("db lock", guard);
    // Only workspaces bound to an organisation and not locked get their metadata pushed.
    auto st = (*guard)->prepare(
        "SELECT uuid FROM workspaces WHERE uuid IS NOT NULL AND org_uuid IS NOT NULL AND sync_locked = 0");
    TRY_CTX("prepare backfill list", st);
    for (;;) {
      auto has = st->step();
      TRY_CTX("query backfill", has);
      if (!*has) break;
      auto u = st->row().get<std::string>(0);
      TRY_CTX("collect backfill", u);
      uuids.push_back(std::move(*u));
    }
  }
  for (const auto& uuid : uuids) {
    auto meta = load_workspace_metadata(*in.db, uuid);
    if (!meta) {
      log::warn(kTickOpsTarget, "metadata backfill: skip {}: {}", uuid, meta.error());
      continue;
    }
    // An empty update list with metadata pushes the metadata alone; failures are logged and not
    // retried.
    if (auto p = in.client->post_updates(token, uuid, {}, *meta); !p)
      log::warn(kTickOpsTarget, "metadata backfill push for {}: {}", uuid, p.error().display());
  }
  log::info(kTickOpsTarget, "metadata backfill processed {} workspaces", uuids.size());
  // The flag is stored even when some pushes failed, so the back-fill runs once.
  auto guard = in.db->lock();
  TRY_CTX("db lock", guard);
  TRY_CTX("set backfill flag",
          (*guard)->execute("INSERT OR REPLACE INTO ui_state (key, value) VALUES (?1, '1')", {kBackfillFlagKey}));
  return {};
}

void process_pending_shares(const EngineInputs& in, std::string_view token) {
  auto list = in.client->list_pending_shares(token);
  if (!list) {
    log::warn(kTickTarget, "pending_shares fetch failed: {}", list.error().display());
    return;
  }
  // Nothing can be wrapped without a keychain holding both our private and public key.
  if (list->empty() || !in.keychain) return;
  auto priv = keychain::keychain_private_key(*in.keychain);
  if (!priv) return;
  auto pub = keychain::keychain_public_key(*in.keychain);
  if (!pub) return;
  for (const auto& item : *list) {
    auto ws = text::parse_uuid(item.workspace_uuid);
    if (!ws) continue;
    // Only workspaces whose data key this machine holds can be shared.
    auto data_key = keychain::keychain_data_key(*in.keychain, *ws);
    if (!data_key) continue;
    // Every listed user's key is fetched first, then the answers are taken in list order.
    std::vector<ApiResult<std::vector<std::uint8_t>>> keys;
    keys.reserve(item.user_ids_needing_wrap.size());
    for (const auto& user : item.user_ids_needing_wrap) keys.push_back(in.client->get_user_pubkey(token, user));
    std::vector<KeyWrapEntry> entries;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& user = item.user_ids_needing_wrap[i];
      // The user id is parsed after its key was fetched; an unparsable one is skipped without
      // wrapping.
      auto user_uuid = text::parse_uuid(user);
      if (!user_uuid) continue;
      const auto user_text = text::uuid_to_string(*user_uuid);
      if (!keys[i]) {
        log::warn(kTickTarget, "pubkey fetch failed for {}: {}", user_text, keys[i].error().display());
        continue;
      }
      crypto::Key recipient;
      std::copy(keys[i]->begin(), keys[i]->end(), recipient.begin());
      // The workspace data key is wrapped for the recipient's public key using our private key.
      auto wrapped = crypto::wrap_data_key(*data_key, recipient, *priv);
      if (!wrapped) {
        const char* kind = wrapped.error().kind == crypto::CryptoError::Kind::AesGcm   ? "AesGcm"
                           : wrapped.error().kind == crypto::CryptoError::Kind::Argon2 ? "Argon2"
                                                                                        : "InvalidInputLength";
        log::warn(kTickTarget, "wrap failed for {}: {}", user_text, kind);
        continue;
      }
      // Each entry keeps the user id as listed and carries our public key so the recipient can
      // unwrap it.
      entries.push_back({user, std::move(*wrapped), std::vector<std::uint8_t>(pub->begin(), pub->end())});
    }
    // No request is made when no user could be wrapped for this workspace.
    if (entries.empty()) continue;
    if (auto p = in.client->post_workspace_keys(token, item.workspace_uuid, entries); !p)
      log::warn(kTickTarget, "post_workspace_keys failed for {}: {}", text::uuid_to_string(*ws), p.error().display());
  }
}

void hydrate_missing_data_keys(const EngineInputs& in, std::string_view token) {
  if (!in.keychain) return;
  auto priv = keychain::keychain_private_key(*in.keychain);
  if (!priv) return;
  std::vector<keychain::Uuid128> uuids;
  {
    auto guard = in.db->lock();
    if (!guard) {
      log::warn(kTickTarget, "hydrate: db lock poisoned: {}", guard.error());
      return;
    }
    auto st = (*guard)->prepare("SELECT uuid FROM workspaces WHERE org_uuid IS NOT NULL");
    if (!st) {
      log::warn(kTickTarget, "hydrate: prepare failed: {}", st.error());
      return;
    }
    // A failed first step aborts hydration; a failure on a later step keeps the uuids collected so
    // far.
    for (bool first = true;; first = false) {
      auto has = st->step();
      if (!has && first) {
        log::warn(kTickTarget, "hydrate: query failed: {}", has.error());
        return;
      }
      if (!has || !*has) break;  // a later failure ends the list there
      auto u = st->row().get<std::optional<std::string>>(0);
      // NULL or unreadable uuids are skipped, as are ones that do not parse.
      if (!u || !*u) continue;
      if (auto parsed = text::parse_uuid(**u)) uuids.push_back(*parsed);
    }
  }
  for (const auto& ws : uuids) {
    // Only workspaces without a data key in the keychain ask the server.
    if (keychain::keychain_data_key(*in.keychain, ws)) continue;
    const auto uuid = text::uuid_to_string(ws);
    auto mine = in.client->get_my_key(token, uuid);
    if (!mine) {
      log::warn(kTickTarget, "my_key fetch failed for {}: {}", uuid, mine.error().display());
      continue;
    }
    // The server has no wrapped key for us yet; the next tick asks again.
    if (!*mine) continue;
    const auto& k = **mine;
    // The sender key must be 32 bytes before it is copied into a crypto::Key.
    if (k.sender_pubkey.size() != 32) {
      log::warn(kTickTarget, "my_key sender_pubkey length {} != 32 for {}", k.sender_pubkey.size(), uuid);
      continue;
    }
    crypto::Key sender;
    std::copy(k.sender_pubkey.begin(), k.sender_pubkey.end(), sender.begin());
    auto data_key = crypto::unwrap_data_key(k.wrapped_data_key, sender, *priv);
    if (!data_key) {
      log::warn(kTickTarget, "unwrap failed for {}: {}", uuid, data_key.error().debug());
      continue;
    }
    // Once stored, later ticks skip this workspace at the keychain check above.
    keychain::keychain_set_data_key(*in.keychain, ws, *data_key);
    log::info(kTickTarget, "hydrated data_key for workspace {}", uuid);
  }
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Whole seconds are formatted below; the remainder in nanoseconds picks the fraction.
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The shortest exact fraction is written: 250000000 ns gives ".250", 1500000 ns gives
    // ".001500", 123 ns gives ".000000123".
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

namespace {
Result<void> replace_org_cache(db::DbMutex& db, const std::vector<OrgItem>& orgs) {
  auto guard = db.lock();
  TRY_CTX("db lock", guard);
  db::Connection& conn = **guard;
  // Delete and inserts run in one transaction so readers see either the old cache or the new one.
  TRY_CTX("begin tx", conn.execute("BEGIN DEFERRED"));
  auto body = [&]() -> Result<void> {
    TRY_CTX("delete cache", conn.execute("DELETE FROM org_membership_cache"));
    // One timestamp is shared by every row written in this refresh.
    const auto now = rfc3339_utc(std::chrono::system_clock::now());
    for (const auto& o : orgs)
      TRY_CTX("insert cache row",
              conn.execute("INSERT INTO org_membership_cache (org_uuid, name, is_personal, is_owner, member_count, "
                           "joined_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           {o.id, o.name, o.is_personal ? 1 : 0, o.is_owner ? 1 : 0, o.member_count, o.created_at, now}));
    TRY_CTX("commit", conn.execute("COMMIT"));
    return {};
  };
  auto r = body();
  // Rolls back only when a step failed while the transaction is still open.
  if (!r && conn.in_transaction()) (void)conn.execute("ROLLBACK");
  return r;
}
}  // namespace

// The organisation and invitation refreshes are independent: a failed org refresh still lets
// invitations be read.
void refresh_orgs_cache_into_sqlite(const EngineInputs& in, std::string_view token) {
  auto orgs = in.client->list_orgs(token);
  if (!orgs) {
    log::warn(kTickTarget, "list_orgs failed: {}", orgs.error().display());
  } else if (auto r = replace_org_cache(*in.db, *orgs); !r) {
    log::warn(kTickTarget, "refresh_orgs_cache_into_sqlite failed: {}", r.error());
  } else {
    engine_emit(in, "orgs:changed", nullptr);
  }
  auto invitations = in.client->list_my_invitations(token);
  if (!invitations) {
    log::warn(kTickTarget, "list_my_invitations failed: {}", invitations.error().display());
    return;
  }
  const auto n = static_cast<std::uint32_t>(invitations->size());
  // The count goes to the shared counter when one was given, and the event carries it as its
  // payload.
  if (in.invitations_count) in.invitations_count->store(n);
  engine_emit(in, "invitations:changed", nlohmann::ordered_json(n));
}

}  // namespace korvelan::sync
