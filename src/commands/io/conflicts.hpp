#pragma once
// Before an import: how each chosen item meets the workspace. Native items are compared by
// fingerprint (a canonical text of what an import would store, secrets shown as placeholders);
// foreign ones only by name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/collection_files/collection_files.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"

namespace korvelan::commands::io {

using namespace services::collection_files;

struct ImportItem {
  std::string path;
  std::string format;
};

struct ImportItemStatus {
  std::string path;
  std::string status;  // "new", "up_to_date" or "conflict"
};
nlohmann::ordered_json to_json(const ImportItemStatus& s);

using TreeMap = std::map<std::string, std::string>;

std::string file_request_fingerprint(const RequestFile& r);
std::string db_request_fingerprint(db::Connection& conn, std::int64_t id);
std::string file_folder_fingerprint(const FolderFile& f);
std::string db_folder_fingerprint(db::Connection& conn, std::int64_t id);
std::string file_environment_fingerprint(const EnvironmentFile& e);
std::string db_environment_fingerprint(db::Connection& conn, std::int64_t id);
void file_tree_fingerprint(const std::filesystem::path& dir, TreeMap& out);
void db_tree_fingerprint(db::Connection& conn, std::int64_t folder_id, TreeMap& out);

std::string item_conflicts(db::Connection& conn, const std::string& path, const std::string& format,
                           std::int64_t workspace_id);

// Command.
Result<std::vector<ImportItemStatus>> check_import_conflicts(db::DbMutex& db, const std::vector<ImportItem>& items,
                                                             std::optional<std::int64_t> workspace_id);

}  // namespace korvelan::commands::io

namespace korvelan::json {
// {"path", "format"}, or [path, format].
template <>
struct Decoder<commands::io::ImportItem> {
  static Result<commands::io::ImportItem> decode(const Value& v);
};
}  // namespace korvelan::json
