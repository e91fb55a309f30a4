/*
 * Binds the three certificate commands to run synchronously; upsert's camelCase argument names map
 * in order onto the function's id, host, port, format, path and passphrase parameters.
 */
#include "context/supply.hpp"
#include "commands/client_certs/client_certs.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::client_certs {

using dispatch::Mode;

void register_client_cert_commands(dispatch::Dispatcher& d) {
  d.bind("list_client_certs", list_client_certs, Mode::sync);
  d.bind("upsert_client_cert", upsert_client_cert, Mode::sync, "id", "host", "port", "format", "certPath", "keyPath",
         "caPath", "passphrase");
  d.bind("delete_client_cert", delete_client_cert, Mode::sync, "id");
}

}  // namespace korvelan::commands::client_certs
