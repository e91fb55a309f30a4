#include "commands/environments/environments.hpp"

#include <fmt/format.h>

#include "db/access.hpp"
#include "db/identity.hpp"
#include "db/sync_target.hpp"
#include "platform/json/decode.hpp"
#include "platform/log/log.hpp"
#include "sync/entries.hpp"
#include "sync/synced_deletes.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::commands::environments {
namespace {

constexpr std::string_view kTarget = "korvelan_lib::commands::environments";
using Json = nlohmann::ordered_json;

Result<EnvironmentRow> read_environment_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::string, std::int64_t, std::optional<std::string>, std::int64_t>();
  TRY(c);
  auto& [id, name, pos, color, ws] = *c;
  return EnvironmentRow{id, std::move(name), pos, std::move(color), ws};
}

Result<EnvVarRow> read_env_var_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>();
  TRY(c);
  auto& [id, env, key, value, secret, pos, locked] = *c;
  return EnvVarRow{id, env, std::move(key), std::move(value), secret != 0, pos, locked != 0};
}

Result<std::int64_t> read_i64(const db::Row& r) { return r.get<std::int64_t>(0); }

std::int64_t next_env_position(db::Connection& conn, std::int64_t workspace_id) {
  auto p = conn.query_row<std::int64_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM environments WHERE workspace_id = ?1",
                                        {workspace_id}, read_i64);
  return p ? *p : 0;
}

// The environment's sync target, resolved under the caller's lock; a synced environment without a
// uuid is refused.
Result<db::EntitySyncTarget> environment_target(db::Connection& conn, std::int64_t id) {
  auto t = db::resolve_entity_sync_target(conn, "environments", id);
  if (!t) return fail(std::move(t.error()));
  if (t->synced && !t->entity_uuid) return fail(db::missing_uuid_text("environments", id));
  return t;
}

Result<crdt::MapRef> environment_entry(const crdt::Doc& doc, const std::string& uuid) {
  auto envs = sync::doc_root(doc, "environments");
  if (!envs) return fail(std::move(envs.error()));
  auto v = envs->get(uuid);
  auto m = v ? v->as_map() : std::nullopt;
  if (!m) return fail(fmt::format("environment {} not found in synced doc", uuid));
  return *m;
}

Result<EnvironmentRow> read_environment_by_uuid(db::Connection& conn, const std::string& uuid) {
  return conn.query_row<EnvironmentRow>("SELECT id, name, position, color, workspace_id FROM environments WHERE uuid = ?1",
                                        {uuid}, read_environment_row);
}

Result<void> prefixed(Result<void> r, std::string_view command) {
  if (!r) return fail(fmt::format("{} synced: {}", command, r.error()));
  return {};
}

}  // namespace

Json to_json(const EnvironmentRow& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["position"] = e.position;
  j["color"] = e.color ? Json(*e.color) : Json(nullptr);
  j["workspace_id"] = e.workspace_id;
  return j;
}

Json to_json(const EnvVarRow& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["env_id"] = v.env_id;
  j["key"] = v.key;
  j["value"] = v.value;
  j["is_secret"] = v.is_secret;
  j["position"] = v.position;
  j["is_locked"] = v.is_locked;
  return j;
}

Result<EnvVarInput> decode_env_var_input(const Json& value) {
  EnvVarInput in;
  auto r = json::Record("EnvVarInput").field("key", in.key).field("value", in.value).field("is_secret", in.is_secret).decode(value);
  TRY(r);
  return in;
}

Result<std::vector<EnvironmentRow>> list_environments(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  if (workspace_id) {
    return (*conn)->query_map<EnvironmentRow>(
        "SELECT id, name, position, color, workspace_id FROM environments WHERE workspace_id = ?1 ORDER BY position ASC, "
        "created_at ASC",
        {*workspace_id}, read_environment_row);
  }
  return (*conn)->query_map<EnvironmentRow>(
      "SELECT id, name, position, color, workspace_id FROM environments ORDER BY position ASC, created_at ASC", {},
      read_environment_row);
}

Result<EnvironmentRow> insert_environment(db::Connection& conn, const std::string& name, std::int64_t workspace_id) {
  const std::int64_t position = next_env_position(conn, workspace_id);
  const std::string uuid = db::new_uuid();
  auto ins = conn.execute("INSERT INTO environments (name, position, workspace_id, uuid) VALUES (?1, ?2, ?3, ?4)",
                          {name, position, workspace_id, uuid});
  TRY(ins);
  const std::int64_t id = conn.last_insert_rowid();
  log::info(kTarget, "environment created id={} workspace_id={}", id, workspace_id);
  return EnvironmentRow{id, name, position, std::nullopt, workspace_id};
}

Result<EnvironmentRow> create_environment(DbMutex& db, sync::DocRegistry& registry, const std::string& name,
                                          std::optional<std::int64_t> workspace_id) {
  const std::int64_t ws = workspace_id.value_or(1);
  // One lock scope decides local or synced and makes the change.
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = db::lookup_sync_target(**conn, ws);
  if (!target) return fail(std::move(target.error()));
  if (!target->synced) return insert_environment(**conn, name, ws);
  const std::string uuid = db::new_uuid();
  auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                 [&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                   const std::int64_t position = next_env_position(c, ws);
                                   auto envs = sync::doc_root(doc, "environments");
                                   if (!envs) return fail(envs.error());
                                   auto e = envs->insert_map(tx, uuid);
                                   e.set_string(tx, "name", name);
                                   sync::set_doc_number(tx, e, "position", position);
                                   return {};
                                 });
  if (auto p = prefixed(std::move(r), "create_environment"); !p) return fail(std::move(p.error()));
  auto row = read_environment_by_uuid(**conn, uuid);
  if (!row) return fail(std::move(row.error()));
  log::info(kTarget, "environment created (synced) id={}", row->id);
  return row;
}

Result<void> rename_environment(DbMutex& db, sync::DocRegistry& registry, std::int64_t id, const std::string& name) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = environment_target(**conn, id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = environment_entry(doc, *target->entity_uuid);
                                     if (!e) return fail(e.error());
                                     e->set_string(tx, "name", name);
                                     return {};
                                   });
    if (auto p = prefixed(std::move(r), "rename_environment"); !p) return p;
    log::info(kTarget, "environment renamed (synced) id={}", id);
    return {};
  }
  auto up = (*conn)->execute("UPDATE environments SET name = ?1 WHERE id = ?2", {name, id});
  TRY(up);
  log::info(kTarget, "environment renamed id={}", id);
  return {};
}

Result<void> reorder_environments_synced(db::Connection& conn, sync::DocRegistry& registry, const std::string& workspace_uuid,
                                        const std::vector<std::string>& uuids) {
  auto r = sync::with_synced_doc(conn, registry, workspace_uuid,
                                 [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                   auto envs = sync::doc_root(doc, "environments");
                                   if (!envs) return fail(envs.error());
                                   for (std::size_t i = 0; i < uuids.size(); ++i) {
                                     auto v = envs->get(uuids[i]);
                                     auto e = v ? v->as_map() : std::nullopt;
                                     if (e) sync::set_doc_number(tx, *e, "position", static_cast<std::int64_t>(i));
                                   }
                                   return {};
                                 });
  return prefixed(std::move(r), "reorder_environments");
}

Result<void> reorder_environments(DbMutex& db, sync::DocRegistry& registry, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto conn = db.lock();
  TRY(conn);
  auto ws = (*conn)->query_row<std::int64_t>("SELECT workspace_id FROM environments WHERE id = ?1", {ids[0]}, read_i64);
  TRY(ws);
  auto target = db::lookup_sync_target(**conn, *ws);
  TRY(target);
  if (target->synced) {
    std::vector<std::string> uuids;
    for (const auto id : ids) {
      auto uuid = (*conn)->query_row<std::optional<std::string>>(
          "SELECT uuid FROM environments WHERE id = ?1", {id},
          [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
      TRY(uuid);
      if (!*uuid) return fail(db::missing_uuid_text("environments", id));
      uuids.push_back(std::move(**uuid));
    }
    return reorder_environments_synced(**conn, registry, target->workspace_uuid, uuids);
  }
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto up = c.execute("UPDATE environments SET position = ?1 WHERE id = ?2", {static_cast<std::int64_t>(i), ids[i]});
      TRY(up);
    }
    return {};
  });
}

Result<void> delete_environment_rows(db::Connection& conn, std::int64_t id) {
  return db::with_transaction(conn, [&](db::Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM env_vars WHERE env_id = ?1", {id}));
    TRY(c.execute("DELETE FROM environments WHERE id = ?1", {id}));
    log::info(kTarget, "environment deleted id={}", id);
    return {};
  });
}

Result<void> delete_environment(DbMutex& db, sync::DocRegistry& registry, std::int64_t id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = environment_target(**conn, id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    if (auto r = sync::delete_environment_synced(**conn, registry, target->workspace_uuid, *target->entity_uuid); !r)
      return r;
    log::info(kTarget, "environment deleted (synced cascade) id={}", id);
    return {};
  }
  return delete_environment_rows(**conn, id);
}

Result<void> set_env_color(DbMutex& db, sync::DocRegistry& registry, std::int64_t id,
                           const std::optional<std::string>& color) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = environment_target(**conn, id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = environment_entry(doc, *target->entity_uuid);
                                     if (!e) return fail(e.error());
                                     e->set_string(tx, "color", color.value_or(""));
                                     return {};
                                   });
    return prefixed(std::move(r), "set_env_color");
  }
  auto up = (*conn)->execute("UPDATE environments SET color = ?1 WHERE id = ?2", {color, id});
  TRY(up);
  return {};
}

Result<EnvironmentRow> duplicate_environment(DbMutex& db, sync::DocRegistry& registry, std::int64_t id) {
  struct Source {
    std::string name;
    std::optional<std::string> color;
    std::int64_t workspace_id;
  };
  struct Var {
    std::string key, value;
    std::int64_t is_secret;
  };
  Source src;
  std::string copy_name;
  db::SyncTarget target;
  std::vector<Var> vars;
  // The reads, the local-or-synced choice and the copy share one lock scope.
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  {
    auto s = (*conn)->query_row<Source>("SELECT name, color, workspace_id FROM environments WHERE id = ?1", {id},
                                        [](const db::Row& r) -> Result<Source> {
                                          auto n = r.get<std::string>(0);
                                          TRY(n);
                                          auto c = r.get<std::optional<std::string>>(1);
                                          TRY(c);
                                          auto w = r.get<std::int64_t>(2);
                                          TRY(w);
                                          return Source{std::move(*n), std::move(*c), *w};
                                        });
    TRY(s);
    src = std::move(*s);
    auto name = db::next_copy_name(**conn, "environments", src.name);
    TRY(name);
    copy_name = std::move(*name);
    auto t = db::lookup_sync_target(**conn, src.workspace_id);
    TRY(t);
    target = std::move(*t);
    auto v = (*conn)->query_map<Var>("SELECT key, value, is_secret FROM env_vars WHERE env_id = ?1 ORDER BY position", {id},
                                     [](const db::Row& r) -> Result<Var> {
                                       auto k = r.get<std::string>(0);
                                       TRY(k);
                                       auto val = r.get<std::string>(1);
                                       TRY(val);
                                       auto sec = r.get<std::int64_t>(2);
                                       TRY(sec);
                                       return Var{std::move(*k), std::move(*val), *sec};
                                     });
    TRY(v);
    vars = std::move(*v);
  }
  if (target.synced) {
    const std::string env_uuid = db::new_uuid();
    std::vector<std::string> var_uuids;
    for (std::size_t i = 0; i < vars.size(); ++i) var_uuids.push_back(db::new_uuid());
    auto r = sync::with_synced_doc(
        **conn, registry, target.workspace_uuid,
        [&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          const std::int64_t position = next_env_position(c, src.workspace_id);
          auto envs = sync::doc_root(doc, "environments");
          if (!envs) return fail(envs.error());
          auto e = envs->insert_map(tx, env_uuid);
          e.set_string(tx, "name", copy_name);
          sync::set_doc_number(tx, e, "position", position);
          if (src.color) e.set_string(tx, "color", *src.color);
          auto env_vars = sync::doc_root(doc, "env_vars");
          if (!env_vars) return fail(env_vars.error());
          bool any_secret = false;
          for (std::size_t i = 0; i < vars.size(); ++i) {
            auto v = env_vars->insert_map(tx, var_uuids[i]);
            v.set_string(tx, "env_uuid", env_uuid);
            v.set_string(tx, "key", vars[i].key);
            sync::set_doc_number(tx, v, "position", static_cast<std::int64_t>(i));
            sync::put_var_entry_in_doc(v, tx, vars[i].value, vars[i].is_secret != 0);
            any_secret = any_secret || vars[i].is_secret != 0;
          }
          // Secret values never enter the document: the copy's rows are written here so that the
          // rebuild of this same edit keeps them (and the copy is never seen locked).
          if (any_secret) {
            auto ins = c.execute("INSERT INTO environments (uuid, name, position, workspace_id, color) VALUES (?1, ?2, ?3, ?4, ?5)",
                                 {env_uuid, copy_name, position, src.workspace_id, src.color});
            if (!ins) return fail("persist secret: " + ins.error());
            const std::int64_t new_env = c.last_insert_rowid();
            for (std::size_t i = 0; i < vars.size(); ++i) {
              if (vars[i].is_secret == 0) continue;
              auto vi = c.execute(
                  "INSERT INTO env_vars (uuid, env_id, key, value, is_secret, position) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                  {var_uuids[i], new_env, vars[i].key, vars[i].value, static_cast<std::int64_t>(i)});
              if (!vi) return fail("persist secret: " + vi.error());
            }
          }
          return {};
        });
    if (auto p = prefixed(std::move(r), "duplicate_environment"); !p) return fail(std::move(p.error()));
    auto row = read_environment_by_uuid(**conn, env_uuid);
    if (!row) return fail(std::move(row.error()));
    log::info(kTarget, "environment duplicated (synced) source_id={} new_id={}", id, row->id);
    return row;
  }
  // One transaction: a failure part-way leaves no half-filled copy behind.
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<EnvironmentRow> {
    auto row = insert_environment(c, copy_name, src.workspace_id);
    if (!row) return row;
    if (src.color) {
      auto up = c.execute("UPDATE environments SET color = ?1 WHERE id = ?2", {*src.color, row->id});
      TRY(up);
      row->color = src.color;
    }
    for (std::size_t i = 0; i < vars.size(); ++i) {
      auto ins = c.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {row->id, vars[i].key, vars[i].value, vars[i].is_secret, static_cast<std::int64_t>(i), db::new_uuid()});
      TRY(ins);
    }
    log::info(kTarget, "environment duplicated source_id={} new_id={}", id, row->id);
    return row;
  });
}

Result<std::vector<EnvVarRow>> list_env_vars(DbMutex& db, std::int64_t env_id) {
  auto conn = db.lock();
  TRY(conn);
  return (*conn)->query_map<EnvVarRow>(
      "SELECT id, env_id, key, value, is_secret, position, is_locked FROM env_vars WHERE env_id = ?1 ORDER BY position ASC",
      {env_id}, read_env_var_row);
}

Result<std::vector<EnvVarRow>> list_all_env_vars(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  return (*conn)->query_map<EnvVarRow>(
      "SELECT ev.id, ev.env_id, ev.key, ev.value, ev.is_secret, ev.position, ev.is_locked FROM env_vars ev JOIN "
      "environments e ON e.id = ev.env_id WHERE ev.key != '' AND e.workspace_id = ?1 ORDER BY ev.env_id, ev.position ASC",
      {workspace_id}, read_env_var_row);
}

Result<void> save_env_vars(DbMutex& db, sync::DocRegistry& registry, std::int64_t env_id,
                           const std::vector<EnvVarInput>& vars) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = environment_target(**conn, env_id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    // A variable whose key is unchanged keeps its uuid, so other machines keep the secret values
    // they hold for it; the others get new uuids.
    auto current = (*conn)->query_map<std::pair<std::string, std::string>>(
        "SELECT uuid, key FROM env_vars WHERE env_id = ?1 AND uuid IS NOT NULL AND uuid != '' ORDER BY position ASC, id ASC",
        {env_id}, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
          auto c = r.get_all<std::string, std::string>();
          if (!c) return fail(std::move(c.error()));
          return std::pair{std::get<0>(*c), std::get<1>(*c)};
        });
    if (!current) return fail("save_env_vars synced: " + current.error());
    std::vector<std::string> uuids;
    std::vector<bool> reused;
    std::vector<bool> taken(current->size(), false);
    for (const auto& v : vars) {
      std::optional<std::string> uuid;
      for (std::size_t i = 0; i < current->size(); ++i) {
        if (!taken[i] && (*current)[i].second == v.key) {
          taken[i] = true;
          uuid = (*current)[i].first;
          break;
        }
      }
      reused.push_back(uuid.has_value());
      uuids.push_back(uuid ? std::move(*uuid) : db::new_uuid());
    }
    const std::string& env_uuid = *target->entity_uuid;
    auto r = sync::with_synced_doc(
        **conn, registry, target->workspace_uuid,
        [&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto env_vars = sync::doc_root(doc, "env_vars");
          if (!env_vars) return fail(env_vars.error());
          for (const auto& key : sync::find_env_var_entries(*env_vars, env_uuid)) env_vars->remove(tx, key);
          auto eid = c.query_row<std::int64_t>("SELECT id FROM environments WHERE uuid = ?1", {env_uuid}, read_i64);
          if (!eid) return fail("env id lookup: " + eid.error());
          for (std::size_t i = 0; i < vars.size(); ++i) {
            const auto& v = vars[i];
            auto e = env_vars->insert_map(tx, uuids[i]);
            e.set_string(tx, "env_uuid", env_uuid);
            e.set_string(tx, "key", v.key);
            sync::set_doc_number(tx, e, "position", static_cast<std::int64_t>(i));
            sync::put_var_entry_in_doc(e, tx, v.value, v.is_secret);
            if (!v.is_secret) continue;
            // The local row carries the secret value the rebuild keeps.
            Result<std::size_t> w = std::size_t{0};
            if (reused[i])
              w = c.execute("UPDATE env_vars SET env_id = ?1, key = ?2, value = ?3, is_secret = 1, position = ?4 WHERE uuid = ?5",
                            {*eid, v.key, v.value, static_cast<std::int64_t>(i), uuids[i]});
            if (w && *w == 0)
              w = c.execute(
                  "INSERT INTO env_vars (uuid, env_id, key, value, is_secret, position) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                  {uuids[i], *eid, v.key, v.value, static_cast<std::int64_t>(i)});
            if (!w) return fail("persist secret: " + w.error());
          }
          return {};
        });
    if (auto p = prefixed(std::move(r), "save_env_vars"); !p) return p;
    log::info(kTarget, "env vars saved (synced) env_id={} vars_count={}", env_id, vars.size());
    return {};
  }
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM env_vars WHERE env_id = ?1", {env_id}));
    for (std::size_t i = 0; i < vars.size(); ++i) {
      auto ins = c.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {env_id, vars[i].key, vars[i].value, vars[i].is_secret ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()});
      TRY(ins);
    }
    log::info(kTarget, "env vars saved env_id={} vars_count={}", env_id, vars.size());
    return {};
  });
}

Result<std::string> unique_env_name(db::Connection& conn, const std::string& base, std::int64_t workspace_id) {
  auto taken = [&](const std::string& name) {
    auto r = conn.query_row<std::int64_t>("SELECT 1 FROM environments WHERE name = ?1 AND workspace_id = ?2",
                                          {name, workspace_id}, read_i64);
    return r.has_value();
  };
  if (!taken(base)) return base;
  for (int n = 1; n <= 10000; ++n) {
    std::string candidate = fmt::format("{} ({})", base, n);
    if (!taken(candidate)) return candidate;
  }
  return fail(fmt::format("unique_env_name: exhausted {} suffixes for base={}", 10000, base));
}

Result<void> insert_environment_with_vars(db::Connection& conn, const std::vector<ImportedEnvironment>& envs,
                                          std::int64_t workspace_id) {
  for (const auto& env : envs) {
    if (env.vars.empty()) continue;
    auto name = unique_env_name(conn, env.name, workspace_id);
    TRY(name);
    auto pos = conn.query_row<std::int64_t>(
        "SELECT COALESCE(MAX(position), -1) + 1 FROM environments WHERE workspace_id = ?1", {workspace_id}, read_i64);
    TRY(pos);
    auto ins = conn.execute("INSERT INTO environments (name, position, workspace_id, uuid) VALUES (?1, ?2, ?3, ?4)",
                            {*name, *pos, workspace_id, db::new_uuid()});
    TRY(ins);
    const std::int64_t env_id = conn.last_insert_rowid();
    for (std::size_t i = 0; i < env.vars.size(); ++i) {
      const auto& v = env.vars[i];
      auto vi = conn.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {env_id, v.key, v.value, v.is_secret ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()});
      TRY(vi);
    }
  }
  return {};
}

}  // namespace korvelan::commands::environments
