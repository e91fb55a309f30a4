/*
 * Implements the commands that list, create, rename, reorder, recolor, copy and delete
 * environments and save their variables. Every change goes through sync::edit with two callbacks,
 * and sync::edit decides which one runs. The local callback writes SQL rows directly. The synced
 * callback writes the CRDT document through e.change and then reads the resulting row back by
 * uuid. Secret variable values never go into the document, so the synced paths also write those
 * rows themselves inside the same change.
 */
#include "commands/environments/environments.hpp"

#include <fmt/format.h>

#include "db/access.hpp"
#include "db/identity.hpp"
#include "db/sync_target.hpp"
#include "platform/json/decode.hpp"
#include "platform/log/log.hpp"
#include "sync/edit.hpp"
#include "sync/entries.hpp"
#include "sync/synced_deletes.hpp"
#include "services/free_names.hpp"

namespace korvelan::commands::environments {
namespace {

constexpr std::string_view kTarget = "korvelan_lib::commands::environments";
using Json = nlohmann::ordered_json;

using db::read_env_var_row;
using db::read_environment_row;
using db::read_i64;

// Appends after the highest position in the workspace: an empty workspace gives 0, and positions
// 0, 1 and 4 give 5. A failed query also gives 0 instead of an error.
std::int64_t next_env_position(db::Connection& conn, std::int64_t workspace_id) {
  auto p = conn.query_row<std::int64_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM environments WHERE workspace_id = ?1",
                                        {workspace_id}, read_i64);
  return p ? *p : 0;
}

// Targets an edit at one environment, so the synced callbacks can take its uuid from
// e.entity_uuid().
sync::EditTarget environment(std::int64_t id) { return sync::EditTarget::entity("environments", id); }
sync::EditSpec spec(std::string_view command) { return {command, kTarget}; }

Result<crdt::MapRef> environment_entry(const crdt::Doc& doc, const std::string& uuid) {
  return sync::doc_entry(doc, "environments", "environment", uuid);
}

Result<EnvironmentRow> read_environment_by_uuid(db::Connection& conn, const std::string& uuid) {
  // Rows are matched by uuid, the same key the document uses for its environment entries.
  return conn.query_row<EnvironmentRow>(fmt::format("{} WHERE uuid = ?1", db::kEnvironmentColumns), {uuid},
                                        read_environment_row);
}

}  // namespace

Result<EnvVarInput> decode_env_var_input(const Json& value) {
  EnvVarInput in;
  // The keys are 'key', 'value' and 'is_secret'; TRY returns the decode error, so a partly filled
  // value is never returned.
  auto r = json::Record("EnvVarInput").field("key", in.key).field("value", in.value).field("is_secret", in.is_secret).decode(value);
  TRY(r);
  return in;
}

Result<std::vector<EnvironmentRow>> list_environments(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  // Without a workspace id every environment of every workspace is listed; created_at breaks ties
  // in position.
  if (workspace_id) {
    return (*conn)->query_map<EnvironmentRow>(
        fmt::format("{} WHERE workspace_id = ?1 ORDER BY position ASC, created_at ASC", db::kEnvironmentColumns),
        {*workspace_id}, read_environment_row);
  }
  return (*conn)->query_map<EnvironmentRow>(
      fmt::format("{} ORDER BY position ASC, created_at ASC", db::kEnvironmentColumns), {}, read_environment_row);
}

// Shared by create and duplicate. It takes a connection the caller already holds, so it can run
// inside an open transaction. The returned row has no color because the insert sets none.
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
  // A missing workspace id falls back to workspace 1.
  const std::int64_t ws = workspace_id.value_or(1);
  return sync::edit(
      db, registry, spec("create_environment"), sync::EditTarget::workspace(ws),
      [&](const sync::Edit& e) { return insert_environment(e.conn, name, ws); },
      [&](const sync::Edit& e) -> Result<EnvironmentRow> {
        // The synced path writes only the document entry keyed by this uuid, then finds the row by
        // the same uuid, so the row must exist once e.change succeeds.
        const std::string uuid = db::new_uuid();
        TRY(e.change([&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          // The position is computed inside the change, on the connection the change passes in.
          const std::int64_t position = next_env_position(c, ws);
          auto envs = sync::doc_root(doc, "environments");
          TRY(envs);
          auto entry = envs->insert_map(tx, uuid);
          entry.set_string(tx, "name", name);
          sync::set_doc_number(tx, entry, "position", position);
          return {};
        }));
        auto row = read_environment_by_uuid(e.conn, uuid);
        TRY(row);
        e.info("environment created (synced) id={}", row->id);
        return row;
      });
}

Result<void> rename_environment(DbMutex& db, sync::DocRegistry& registry, std::int64_t id, const std::string& name) {
  return sync::edit(
      db, registry, spec("rename_environment"), environment(id),
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.conn.execute("UPDATE environments SET name = ?1 WHERE id = ?2", {name, id}));
        e.info("environment renamed id={}", id);
        return {};
      },
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          // A uuid with no entry in the document makes environment_entry fail, and that error is
          // returned.
          auto entry = environment_entry(doc, e.entity_uuid());
          TRY(entry);
          entry->set_string(tx, "name", name);
          return {};
        }));
        e.info("environment renamed (synced) id={}", id);
        return {};
      });
}

Result<void> reorder_environments(DbMutex& db, sync::DocRegistry& registry, std::span<const std::int64_t> ids) {
  // An empty list returns at once, without locking the database.
  if (ids.empty()) return {};
  // The first environment decides the workspace.
  return sync::edit(
      db, registry, spec("reorder_environments"), sync::EditTarget::workspace_of("environments", ids[0]),
      [&](const sync::Edit& e) {
        return db::with_transaction(e.conn, [&](db::Connection& c) -> Result<void> {
          // Each environment's position becomes its index in ids, so [7, 3, 9] sets 7 to 0, 3 to 1
          // and 9 to 2; the transaction applies all positions or none.
          for (std::size_t i = 0; i < ids.size(); ++i)
            TRY(c.execute("UPDATE environments SET position = ?1 WHERE id = ?2", {static_cast<std::int64_t>(i), ids[i]}));
          return {};
        });
      },
      [&](const sync::Edit& e) -> Result<void> {
        // All uuids are looked up before any change: one id without a uuid fails the whole reorder
        // with missing_uuid_text, and the document is left untouched.
        std::vector<std::string> uuids;
        for (const auto id : ids) {
          auto uuid = e.conn.query_row<std::optional<std::string>>(
              "SELECT uuid FROM environments WHERE id = ?1", {id},
              [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
          TRY(uuid);
          if (!*uuid) return fail(db::missing_uuid_text("environments", id));
          uuids.push_back(std::move(**uuid));
        }
        return e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto envs = sync::doc_root(doc, "environments");
          TRY(envs);
          for (std::size_t i = 0; i < uuids.size(); ++i) {
            auto v = envs->get(uuids[i]);
            auto entry = v ? v->as_map() : std::nullopt;
            // A uuid with no map in the document is skipped, while the others still take their new
            // index.
            if (entry) sync::set_doc_number(tx, *entry, "position", static_cast<std::int64_t>(i));
          }
          return {};
        });
      });
}

Result<void> delete_environment(DbMutex& db, sync::DocRegistry& registry, std::int64_t id) {
  return sync::edit(
      db, registry, spec("delete_environment"), environment(id),
      [&](const sync::Edit& e) { return delete_environment_rows(e.conn, id); },
      [&](const sync::Edit& e) -> Result<void> {
        // The synced cascade works from the uuid through delete_environment_synced; the local path
        // leaves the cascade to delete_environment_rows.
        TRY(sync::delete_environment_synced(e, e.entity_uuid()));
        e.info("environment deleted (synced cascade) id={}", id);
        return {};
      });
}

Result<void> set_env_color(DbMutex& db, sync::DocRegistry& registry, std::int64_t id,
                           const std::optional<std::string>& color) {
  return sync::edit(
      db, registry, spec("set_env_color"), environment(id),
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.conn.execute("UPDATE environments SET color = ?1 WHERE id = ?2", {color, id}));
        return {};
      },
      [&](const sync::Edit& e) {
        return e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto entry = environment_entry(doc, e.entity_uuid());
          TRY(entry);
          // A cleared color becomes an empty string in the document, while the local path stores
          // SQL NULL.
          entry->set_string(tx, "color", color.value_or(""));
          return {};
        });
      });
}

namespace {

// What a copy of an environment takes from its source.
struct EnvironmentCopy {
  std::string name;  // the copy's name
  std::optional<std::string> color;
  std::int64_t workspace_id = 0;
  struct Var {
    std::string key, value;
    // Kept as the stored integer and copied through unchanged; the synced copy treats any nonzero
    // value as secret.
    std::int64_t is_secret;
  };
  std::vector<Var> vars;
};

Result<EnvironmentCopy> read_environment_copy(db::Connection& conn, std::int64_t id) {
  EnvironmentCopy copy;
  auto src = conn.query_row<std::tuple<std::string, std::optional<std::string>, std::int64_t>>(
      "SELECT name, color, workspace_id FROM environments WHERE id = ?1", {id},
      [](const db::Row& r) { return r.get_all<std::string, std::optional<std::string>, std::int64_t>(); });
  TRY(src);
  auto& [source_name, color, ws] = *src;
  // The copy's name comes from next_copy_name applied to the source's name, on the same
  // connection.
  auto name = db::next_copy_name(conn, "environments", source_name);
  TRY(name);
  copy.name = std::move(*name);
  copy.color = std::move(color);
  copy.workspace_id = ws;
  // Variables are read in position order; their index in copy.vars becomes their position in the
  // copy.
  auto vars = conn.query_map<EnvironmentCopy::Var>(
      "SELECT key, value, is_secret FROM env_vars WHERE env_id = ?1 ORDER BY position", {id},
      [](const db::Row& r) -> Result<EnvironmentCopy::Var> {
        auto c = r.get_all<std::string, std::string, std::int64_t>();
        TRY(c);
        auto& [k, v, secret] = *c;
        return EnvironmentCopy::Var{std::move(k), std::move(v), secret};
      });
  TRY(vars);
  copy.vars = std::move(*vars);
  return copy;
}

}  // namespace

Result<EnvironmentRow> duplicate_environment(DbMutex& db, sync::DocRegistry& registry, std::int64_t id) {
  // The reads, the local-or-synced choice and the copy share one lock scope.
  return sync::edit(
      db, registry, spec("duplicate_environment"), sync::EditTarget::workspace_of("environments", id),
      [&](const sync::Edit& e) -> Result<EnvironmentRow> {
        auto copy = read_environment_copy(e.conn, id);
        TRY(copy);
        const auto& vars = copy->vars;
        // One transaction: a failure part-way leaves no half-filled copy behind.
        return db::with_transaction(e.conn, [&](db::Connection& c) -> Result<EnvironmentRow> {
          // The copy goes after the workspace's last environment, and its color is set by a second
          // update because insert_environment writes none.
          auto row = insert_environment(c, copy->name, copy->workspace_id);
          TRY(row);
          if (copy->color) {
            TRY(c.execute("UPDATE environments SET color = ?1 WHERE id = ?2", {*copy->color, row->id}));
            row->color = copy->color;
          }
          // Positions are the list indexes, so source positions 2, 5 and 9 become 0, 1 and 2; each
          // variable gets a new uuid.
          for (std::size_t i = 0; i < vars.size(); ++i)
            TRY(c.execute(
                "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {row->id, vars[i].key, vars[i].value, vars[i].is_secret, static_cast<std::int64_t>(i), db::new_uuid()}));
          e.info("environment duplicated source_id={} new_id={}", id, row->id);
          return row;
        });
      },
      [&](const sync::Edit& e) -> Result<EnvironmentRow> {
        auto copy = read_environment_copy(e.conn, id);
        TRY(copy);
        const auto& vars = copy->vars;
        // All uuids are drawn before e.change, so the document entries and any secret rows written
        // inside it share the same ones.
        const std::string env_uuid = db::new_uuid();
        std::vector<std::string> var_uuids;
        for (std::size_t i = 0; i < vars.size(); ++i) var_uuids.push_back(db::new_uuid());
        TRY(e.change([&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          const std::int64_t position = next_env_position(c, copy->workspace_id);
          auto envs = sync::doc_root(doc, "environments");
          TRY(envs);
          auto entry = envs->insert_map(tx, env_uuid);
          entry.set_string(tx, "name", copy->name);
          sync::set_doc_number(tx, entry, "position", position);
          // The document gets a color only when the source has one.
          if (copy->color) entry.set_string(tx, "color", *copy->color);
          auto env_vars = sync::doc_root(doc, "env_vars");
          TRY(env_vars);
          bool any_secret = false;
          for (std::size_t i = 0; i < vars.size(); ++i) {
            auto v = env_vars->insert_map(tx, var_uuids[i]);
            // Each variable entry points at its environment through env_uuid, and its value goes
            // in through put_var_entry_in_doc with its secret flag.
            v.set_string(tx, "env_uuid", env_uuid);
            v.set_string(tx, "key", vars[i].key);
            sync::set_doc_number(tx, v, "position", static_cast<std::int64_t>(i));
            sync::put_var_entry_in_doc(v, tx, vars[i].value, vars[i].is_secret != 0);
            any_secret = any_secret || vars[i].is_secret != 0;
          }
          // Secret values never enter the document: the copy's rows are written here so that the
          // rebuild of this same edit keeps them (and the copy is never seen locked).
          if (any_secret) {
            // The environment row is written directly only when some variable is secret, so that
            // the secret rows have an env_id to refer to.
            TRY_CTX("persist secret",
                    c.execute("INSERT INTO environments (uuid, name, position, workspace_id, color) VALUES (?1, ?2, ?3, ?4, ?5)",
                              {env_uuid, copy->name, position, copy->workspace_id, copy->color}));
            const std::int64_t new_env = c.last_insert_rowid();
            for (std::size_t i = 0; i < vars.size(); ++i) {
              // Only secret variables get rows here; the others live in the document alone.
              if (vars[i].is_secret == 0) continue;
              TRY_CTX("persist secret",
                      c.execute(
                          "INSERT INTO env_vars (uuid, env_id, key, value, is_secret, position) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                          {var_uuids[i], new_env, vars[i].key, vars[i].value, static_cast<std::int64_t>(i)}));
            }
          }
          return {};
        }));
        auto row = read_environment_by_uuid(e.conn, env_uuid);
        TRY(row);
        e.info("environment duplicated (synced) source_id={} new_id={}", id, row->id);
        return row;
      });
}

Result<std::vector<EnvVarRow>> list_env_vars(DbMutex& db, std::int64_t env_id) {
  auto conn = db.lock();
  TRY(conn);
  return (*conn)->query_map<EnvVarRow>(
      fmt::format("{} WHERE ev.env_id = ?1 ORDER BY ev.position ASC", db::kEnvVarColumns), {env_id}, read_env_var_row);
}

Result<std::vector<EnvVarRow>> list_all_env_vars(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  // Variables with an empty key are left out, and rows come grouped by environment, each group in
  // position order.
  return (*conn)->query_map<EnvVarRow>(
      fmt::format("{} JOIN environments e ON e.id = ev.env_id WHERE ev.key != '' AND e.workspace_id = ?1 ORDER BY "
                  "ev.env_id, ev.position ASC",
                  db::kEnvVarColumns),
      {workspace_id}, read_env_var_row);
}

Result<void> save_env_vars(DbMutex& db, sync::DocRegistry& registry, std::int64_t env_id,
                           const std::vector<EnvVarInput>& vars) {
  return sync::edit(
      db, registry, spec("save_env_vars"), environment(env_id),
      [&](const sync::Edit& e) {
        return db::with_transaction(e.conn, [&](db::Connection& c) -> Result<void> {
          // The local path replaces the whole list: every old variable is deleted and the given
          // ones are inserted at positions 0, 1, 2 with new uuids, all in one transaction, so an
          // empty list clears the environment.
          TRY(c.execute("DELETE FROM env_vars WHERE env_id = ?1", {env_id}));
          for (std::size_t i = 0; i < vars.size(); ++i)
            TRY(c.execute(
                "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {env_id, vars[i].key, vars[i].value, vars[i].is_secret ? 1 : 0, static_cast<std::int64_t>(i),
                 db::new_uuid()}));
          e.info("env vars saved env_id={} vars_count={}", env_id, vars.size());
          return {};
        });
      },
      [&](const sync::Edit& e) -> Result<void> {
        std::vector<std::string> keys;
        for (const auto& v : vars) keys.push_back(v.key);
        // saved_var_uuids gives, for each key, a uuid and whether it was reused, in the same order
        // as vars, which the loop below indexes by i.
        auto ids = db::saved_var_uuids(e.conn, "env_vars", env_id, keys);
        TRY_CTX(e.context(), ids);
        const std::string& env_uuid = e.entity_uuid();
        TRY(e.change([&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto env_vars = sync::doc_root(doc, "env_vars");
          TRY(env_vars);
          // Every document entry of this environment is removed before the new ones go in, so the
          // document ends up holding exactly vars.
          for (const auto& key : sync::find_env_var_entries(*env_vars, env_uuid)) env_vars->remove(tx, key);
          // The local id is read by uuid inside the change, to serve as env_id for the secret
          // rows.
          auto eid = c.query_row<std::int64_t>("SELECT id FROM environments WHERE uuid = ?1", {env_uuid}, read_i64);
          TRY_CTX("env id lookup", eid);
          for (std::size_t i = 0; i < vars.size(); ++i) {
            const auto& v = vars[i];
            auto entry = env_vars->insert_map(tx, ids->uuids[i]);
            entry.set_string(tx, "env_uuid", env_uuid);
            entry.set_string(tx, "key", v.key);
            sync::set_doc_number(tx, entry, "position", static_cast<std::int64_t>(i));
            sync::put_var_entry_in_doc(entry, tx, v.value, v.is_secret);
            if (!v.is_secret) continue;
            // The local row carries the secret value the rebuild keeps.
            Result<std::size_t> w = std::size_t{0};
            // A reused uuid updates its existing row. When that update touches no row, or the uuid
            // is new, the secret row is inserted instead. A write error stops the change.
            if (ids->reused[i])
              w = c.execute("UPDATE env_vars SET env_id = ?1, key = ?2, value = ?3, is_secret = 1, position = ?4 WHERE uuid = ?5",
                            {*eid, v.key, v.value, static_cast<std::int64_t>(i), ids->uuids[i]});
            if (w && *w == 0)
              w = c.execute(
                  "INSERT INTO env_vars (uuid, env_id, key, value, is_secret, position) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                  {ids->uuids[i], *eid, v.key, v.value, static_cast<std::int64_t>(i)});
            TRY_CTX("persist secret", w);
          }
          return {};
        }));
        e.info("env vars saved (synced) env_id={} vars_count={}", env_id, vars.size());
        return {};
      });
}

}  // namespace korvelan::commands::environments
