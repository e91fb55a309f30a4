#pragma once
// Building an HTTP client for a stored client certificate: the identity (PEM certificate with a
// PKCS#8 key, or a PKCS#12 archive) and extra trusted CA certificates, checked here so that a bad
// file fails before anything is sent, with one of these texts:
//   "PEM client identity requires a private key"
//   "Invalid PEM client certificate or key (key must be PKCS#8 PEM): {}"
//   "Invalid PKCS#12 client certificate (check the passphrase; legacy-encrypted .p12 files are
//    rejected by OpenSSL 3): {}"
//   "Invalid custom CA certificate: {}"
//   "Custom CA contains no PEM certificate"
// and "Failed to initialize HTTP client: {}" when the client itself cannot be made.
#include <memory>
#include <optional>
#include <string>

#include "http/client_cert.hpp"
#include "platform/base/result.hpp"
#include "platform/http/http.hpp"

namespace korvelan::http {

// A client with the default behaviour of every client (http.hpp), verification switched by
// `verify`, the identity and the extra roots. `base` carries settings the caller fixes beside
// these (tests point the system roots and name resolution at their own).
Result<std::shared_ptr<Client>> build_http_client(bool verify, const std::optional<ClientIdentity>& identity,
                                                  const std::optional<std::string>& ca, ClientOptions base = {});

}  // namespace korvelan::http
