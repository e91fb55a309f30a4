#pragma once
// The global list of TLS client certificates (table `client_certificates`): stored entries with
// their passphrases sealed to the machine, the commands of the UI's certificate dialog, and the
// loader that reads an entry's files for a request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/http/client_cert.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/poison.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::client_certs {

using db::DbMutex;

// One stored entry as read back; the passphrase unsealed.
struct ClientCertRow {
  std::int64_t id = 0;
  std::string host;
  std::optional<std::uint16_t> port;  // a stored value outside 0-65535 reads as none
  std::string format;
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  std::optional<std::string> ca_path;
  std::optional<std::string> passphrase;
  // A passphrase is stored but could not be unsealed (for instance after the machine's identity
  // changed): `passphrase` is then none and this holds the cipher's text.
  std::optional<std::string> passphrase_error;
};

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

// Every entry, ordered by host, then id. The caller holds the database lock.
Result<std::vector<ClientCertRow>> list_client_cert_rows(db::Connection& conn);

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

struct LoadedClientCerts {
  std::vector<korvelan::http::ClientCertMaterial> entries;
  std::vector<std::string> warnings;
};
// Reads the files of every entry (the caller holds the database lock). An entry whose file can't
// be read, or a PEM entry without a key path, is left out with a warning text.
LoadedClientCerts read_client_cert_files(db::Connection& conn);
// The same from rows listed before (list_client_cert_rows), so that the files can be read after
// the database lock is released.
LoadedClientCerts load_client_cert_files(Result<std::vector<ClientCertRow>> rows);

// Registers the commands of this family with the dispatcher.
void register_client_cert_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::client_certs
