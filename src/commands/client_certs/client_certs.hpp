#pragma once
// The global list of TLS client certificates (table `client_certificates`): writing entries with
// their passphrases sealed to the machine, and the commands of the UI's certificate dialog. Reading
// entries and their files for a request is in services/client_certs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/poison.hpp"
#include "services/client_certs.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::client_certs {

using db::DbMutex;

using services::ClientCertRow;

// The entry as list_client_certs returns it: no passphrase, only whether one is stored.
struct ClientCertRecord {
  std::int64_t id = 0;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string format;
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  std::optional<std::string> ca_path;
  bool has_passphrase = false;
};
ClientCertRecord to_record(const ClientCertRow& row);
nlohmann::ordered_json to_json(const ClientCertRecord& record);

struct ClientCertInput {
  std::int64_t id = 0;  // 0 or less: a new entry
  std::string host;
  std::optional<std::uint16_t> port;
  std::string format;  // "pem" or "pkcs12"
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  std::optional<std::string> ca_path;
  std::optional<std::string> passphrase;  // none or "": keep the stored one on update
};

// Validates, seals a new passphrase and inserts or updates; returns the entry's id. Takes the
// database lock itself.
Result<std::int64_t> upsert_client_cert_row(DbMutex& db, const ClientCertInput& input);

// Commands.
Result<std::vector<ClientCertRecord>> list_client_certs(DbMutex& db);
Result<std::int64_t> upsert_client_cert(DbMutex& db, std::int64_t id, const std::string& host,
                                        std::optional<std::uint16_t> port, const std::string& format,
                                        std::optional<std::string> cert_path, std::optional<std::string> key_path,
                                        std::optional<std::string> ca_path, std::optional<std::string> passphrase);
Result<void> delete_client_cert(DbMutex& db, std::int64_t id);

// Registers the commands of this family with the dispatcher.
void register_client_cert_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::client_certs
