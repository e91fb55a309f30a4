#include "commands/environments/environments.hpp"

#include <fmt/format.h>

#include "db/access.hpp"
#include "db/identity.hpp"
#include "db/sync_target.hpp"
#include "platform/json/decode.hpp"
#include "platform/log/log.hpp"

namespace korvelan::commands::environments {
namespace {

constexpr std::string_view kTarget = "korvelan_lib::commands::environments";
using Json = nlohmann::ordered_json;

Result<EnvironmentRow> read_environment_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::string, std::int64_t, std::optional<std::string>, std::int64_t>();
  if (!c) return fail(std::move(c.error()));
  auto& [id, name, pos, color, ws] = *c;
  return EnvironmentRow{id, std::move(name), pos, std::move(color), ws};
}

Result<EnvVarRow> read_env_var_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>();
  if (!c) return fail(std::move(c.error()));
  auto& [id, env, key, value, secret, pos, locked] = *c;
  return EnvVarRow{id, env, std::move(key), std::move(value), secret != 0, pos, locked != 0};
}

Result<std::int64_t> read_i64(const db::Row& r) { return r.get<std::int64_t>(0); }

std::int64_t next_env_position(db::Connection& conn, std::int64_t workspace_id) {
  auto p = conn.query_row<std::int64_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM environments WHERE workspace_id = ?1",
                                        {workspace_id}, read_i64);
  return p ? *p : 0;
}

// Resolves an environment's target under the lock; a synced workspace fails with the uuid text or
// the not-yet-available text, never falling back to the local path.
Result<void> require_local(DbMutex& db, std::int64_t id, std::string_view command) {
  db::EntitySyncTarget target;
  {
    auto conn = db.lock();
    if (!conn) return fail(std::move(conn.error()));
    auto t = db::resolve_entity_sync_target(**conn, "environments", id);
    if (!t) return fail(std::move(t.error()));
    target = std::move(*t);
  }
  if (target.synced && !target.entity_uuid) return fail(db::missing_uuid_text("environments", id));
  if (target.synced) return fail(db::synced_unavailable_text(command));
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
  if (!r) return fail(r.error());
  return in;
}

Result<std::vector<EnvironmentRow>> list_environments(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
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
  if (!ins) return fail(std::move(ins.error()));
  const std::int64_t id = conn.last_insert_rowid();
  log::info(kTarget, "environment created id={} workspace_id={}", id, workspace_id);
  return EnvironmentRow{id, name, position, std::nullopt, workspace_id};
}

Result<EnvironmentRow> create_environment(DbMutex& db, const std::string& name, std::optional<std::int64_t> workspace_id) {
  const std::int64_t ws = workspace_id.value_or(1);
  auto conn = db::lock_local_workspace(db, ws, "create_environment");
  if (!conn) return fail(std::move(conn.error()));
  return insert_environment(**conn, name, ws);
}

Result<void> rename_environment(DbMutex& db, std::int64_t id, const std::string& name) {
  if (auto l = require_local(db, id, "rename_environment"); !l) return l;
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto up = (*conn)->execute("UPDATE environments SET name = ?1 WHERE id = ?2", {name, id});
  if (!up) return fail(std::move(up.error()));
  log::info(kTarget, "environment renamed id={}", id);
  return {};
}

Result<void> reorder_environments(DbMutex& db, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto ws = (*conn)->query_row<std::int64_t>("SELECT workspace_id FROM environments WHERE id = ?1", {ids[0]}, read_i64);
  if (!ws) return fail(std::move(ws.error()));
  auto target = db::lookup_sync_target(**conn, *ws);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    for (const auto id : ids) {
      auto uuid = (*conn)->query_row<std::optional<std::string>>(
          "SELECT uuid FROM environments WHERE id = ?1", {id},
          [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
      if (!uuid) return fail(std::move(uuid.error()));
      if (!*uuid) return fail(db::missing_uuid_text("environments", id));
    }
    return fail(db::synced_unavailable_text("reorder_environments"));
  }
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto up = c.execute("UPDATE environments SET position = ?1 WHERE id = ?2", {static_cast<std::int64_t>(i), ids[i]});
      if (!up) return fail(std::move(up.error()));
    }
    return {};
  });
}

Result<void> delete_environment_rows(db::Connection& conn, std::int64_t id) {
  return db::with_transaction(conn, [&](db::Connection& c) -> Result<void> {
    if (auto r = c.execute("DELETE FROM env_vars WHERE env_id = ?1", {id}); !r) return fail(std::move(r.error()));
    if (auto r = c.execute("DELETE FROM environments WHERE id = ?1", {id}); !r) return fail(std::move(r.error()));
    log::info(kTarget, "environment deleted id={}", id);
    return {};
  });
}

Result<void> delete_environment(DbMutex& db, std::int64_t id) {
  if (auto l = require_local(db, id, "delete_environment"); !l) return l;
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  return delete_environment_rows(**conn, id);
}

Result<void> set_env_color(DbMutex& db, std::int64_t id, const std::optional<std::string>& color) {
  if (auto l = require_local(db, id, "set_env_color"); !l) return l;
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto up = (*conn)->execute("UPDATE environments SET color = ?1 WHERE id = ?2", {color, id});
  if (!up) return fail(std::move(up.error()));
  return {};
}

Result<EnvironmentRow> duplicate_environment(DbMutex& db, std::int64_t id) {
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
  {
    auto conn = db.lock();
    if (!conn) return fail(std::move(conn.error()));
    auto s = (*conn)->query_row<Source>("SELECT name, color, workspace_id FROM environments WHERE id = ?1", {id},
                                        [](const db::Row& r) -> Result<Source> {
                                          auto n = r.get<std::string>(0);
                                          if (!n) return fail(std::move(n.error()));
                                          auto c = r.get<std::optional<std::string>>(1);
                                          if (!c) return fail(std::move(c.error()));
                                          auto w = r.get<std::int64_t>(2);
                                          if (!w) return fail(std::move(w.error()));
                                          return Source{std::move(*n), std::move(*c), *w};
                                        });
    if (!s) return fail(std::move(s.error()));
    src = std::move(*s);
    auto name = db::next_copy_name(**conn, "environments", src.name);
    if (!name) return fail(std::move(name.error()));
    copy_name = std::move(*name);
    auto t = db::lookup_sync_target(**conn, src.workspace_id);
    if (!t) return fail(std::move(t.error()));
    target = std::move(*t);
    auto v = (*conn)->query_map<Var>("SELECT key, value, is_secret FROM env_vars WHERE env_id = ?1 ORDER BY position", {id},
                                     [](const db::Row& r) -> Result<Var> {
                                       auto k = r.get<std::string>(0);
                                       if (!k) return fail(std::move(k.error()));
                                       auto val = r.get<std::string>(1);
                                       if (!val) return fail(std::move(val.error()));
                                       auto sec = r.get<std::int64_t>(2);
                                       if (!sec) return fail(std::move(sec.error()));
                                       return Var{std::move(*k), std::move(*val), *sec};
                                     });
    if (!v) return fail(std::move(v.error()));
    vars = std::move(*v);
  }
  if (target.synced) return fail(db::synced_unavailable_text("duplicate_environment"));
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  // One transaction: a failure part-way leaves no half-filled copy behind.
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<EnvironmentRow> {
    auto row = insert_environment(c, copy_name, src.workspace_id);
    if (!row) return row;
    if (src.color) {
      auto up = c.execute("UPDATE environments SET color = ?1 WHERE id = ?2", {*src.color, row->id});
      if (!up) return fail(std::move(up.error()));
      row->color = src.color;
    }
    for (std::size_t i = 0; i < vars.size(); ++i) {
      auto ins = c.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {row->id, vars[i].key, vars[i].value, vars[i].is_secret, static_cast<std::int64_t>(i), db::new_uuid()});
      if (!ins) return fail(std::move(ins.error()));
    }
    log::info(kTarget, "environment duplicated source_id={} new_id={}", id, row->id);
    return row;
  });
}

Result<std::vector<EnvVarRow>> list_env_vars(DbMutex& db, std::int64_t env_id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  return (*conn)->query_map<EnvVarRow>(
      "SELECT id, env_id, key, value, is_secret, position, is_locked FROM env_vars WHERE env_id = ?1 ORDER BY position ASC",
      {env_id}, read_env_var_row);
}

Result<std::vector<EnvVarRow>> list_all_env_vars(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  return (*conn)->query_map<EnvVarRow>(
      "SELECT ev.id, ev.env_id, ev.key, ev.value, ev.is_secret, ev.position, ev.is_locked FROM env_vars ev JOIN "
      "environments e ON e.id = ev.env_id WHERE ev.key != '' AND e.workspace_id = ?1 ORDER BY ev.env_id, ev.position ASC",
      {workspace_id}, read_env_var_row);
}

Result<void> save_env_vars(DbMutex& db, std::int64_t env_id, const std::vector<EnvVarInput>& vars) {
  if (auto l = require_local(db, env_id, "save_env_vars"); !l) return l;
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  return db::with_transaction(**conn, [&](db::Connection& c) -> Result<void> {
    if (auto d = c.execute("DELETE FROM env_vars WHERE env_id = ?1", {env_id}); !d) return fail(std::move(d.error()));
    for (std::size_t i = 0; i < vars.size(); ++i) {
      auto ins = c.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {env_id, vars[i].key, vars[i].value, vars[i].is_secret ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()});
      if (!ins) return fail(std::move(ins.error()));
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
    if (!name) return fail(std::move(name.error()));
    auto pos = conn.query_row<std::int64_t>(
        "SELECT COALESCE(MAX(position), -1) + 1 FROM environments WHERE workspace_id = ?1", {workspace_id}, read_i64);
    if (!pos) return fail(std::move(pos.error()));
    auto ins = conn.execute("INSERT INTO environments (name, position, workspace_id, uuid) VALUES (?1, ?2, ?3, ?4)",
                            {*name, *pos, workspace_id, db::new_uuid()});
    if (!ins) return fail(std::move(ins.error()));
    const std::int64_t env_id = conn.last_insert_rowid();
    for (std::size_t i = 0; i < env.vars.size(); ++i) {
      const auto& v = env.vars[i];
      auto vi = conn.execute(
          "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {env_id, v.key, v.value, v.is_secret ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()});
      if (!vi) return fail(std::move(vi.error()));
    }
  }
  return {};
}

}  // namespace korvelan::commands::environments
