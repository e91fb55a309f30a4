#pragma once
// The workspace sync document: its six root maps, the number rule, building a document from a
// workspace's rows, storing and loading its whole state, and the open-document registry.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "keychain/keychain.hpp"
#include "platform/base/result.hpp"
#include "platform/crdt/doc.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::sync {

// The root maps, in the order every builder and loader defines them.
inline constexpr std::array<std::string_view, 6> kRootMaps = {
    "workspace_metadata", "folders", "requests", "environments", "env_vars", "folder_vars"};

// An open workspace document; shared through std::shared_ptr (the registry holds one reference).
struct OpenDoc {
  crdt::Doc doc;  // default options: a fresh random client id
  // Set when the document was built from the rows of a synced workspace and that content has not
  // been queued for the server yet: the next stored edit queues the whole state instead of its
  // own delta, so no item of the build is ever stranded on this machine.
  bool build_unqueued = false;
  // Set once an edit with this document has committed: the workspace's rows are then those the
  // document gives, so the next edit rewrites only the tables its update touches.
  bool rows_in_step = false;
};
using DocHandle = std::shared_ptr<OpenDoc>;

// Sets an integer field by the number rule: f64 within +-(2^53-1), else a 64-bit big integer.
void set_doc_number(crdt::Transaction& tx, crdt::MapRef map, std::string_view key, std::int64_t v);

// Builds a new document holding every row of the workspace. The caller holds the database lock.
// Request authentication is sealed with the workspace's data key from `keychain` (the process
// keychain when null); without a key a request with authentication fails the build.
Result<DocHandle> build_doc_from_sqlite(db::Connection& conn, std::string_view workspace_uuid,
                                        keychain::Keychain* keychain = nullptr);

// Encodes the whole state and stores it in workspaces.ydoc_state; returns the changed row count.
Result<std::size_t> save_doc_state(db::Connection& conn, std::string_view workspace_uuid, const OpenDoc& doc);

// Decodes one v1 update and applies it in one write transaction: "decode: {}" / "apply: {}".
Result<void> apply_update_bytes(OpenDoc& doc, std::span<const std::uint8_t> bytes);

// The stored document of a workspace (with the six root maps defined), or none when no state is
// stored (NULL or an empty BLOB).
Result<std::optional<DocHandle>> load_doc_state(db::Connection& conn, std::string_view workspace_uuid);

// Registry accessors; a poisoned registry answers none and ignores inserts and removals.
std::optional<DocHandle> doc_registry_get(DocRegistry& registry, std::string_view workspace_uuid);
void doc_registry_insert(DocRegistry& registry, std::string workspace_uuid, DocHandle doc);
void doc_registry_remove(DocRegistry& registry, std::string_view workspace_uuid);

}  // namespace korvelan::sync
