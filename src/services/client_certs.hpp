#pragma once
// The stored TLS client certificates as senders use them: the entries read back with their
// passphrases unsealed, and the loading of their files for a request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/http/client_cert.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::services {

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

// Every entry, ordered by host, then id. The caller holds the database lock.
Result<std::vector<ClientCertRow>> list_client_cert_rows(db::Connection& conn);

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

}  // namespace korvelan::services
