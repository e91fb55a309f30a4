/*
 * Validates and stores TLS client-certificate entries in the client_certificates table and turns
 * rows into records without passphrases for the UI. upsert_client_cert_row normalises the host and
 * checks format and paths. Then, under one held database lock, it seals a new passphrase or reads
 * back the stored one before updating or inserting. The list and delete commands each take the
 * lock themselves.
 */
#include "commands/client_certs/client_certs.hpp"

#include <fmt/format.h>

#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"

namespace korvelan::commands::client_certs {

namespace {

using Json = nlohmann::ordered_json;

// An absent text becomes JSON null rather than an omitted key.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Trims ASCII whitespace at both ends and lowers only A to Z, so "  Example.COM\n" becomes
// "example.com"; other bytes pass unchanged.
std::string lower_trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ClientCertRecord to_record(const ClientCertRow& r) {
  // has_passphrase is also true when the row carries only a passphrase_error, so the UI still
  // shows a passphrase as stored.
  return {r.id,      r.host,    r.port, r.format, r.cert_path, r.key_path,
          r.ca_path, r.passphrase.has_value() || r.passphrase_error.has_value()};
}

Json to_json(const ClientCertRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["host"] = r.host;
  j["port"] = r.port ? Json(*r.port) : Json(nullptr);
  j["format"] = r.format;
  j["cert_path"] = opt_text(r.cert_path);
  j["key_path"] = opt_text(r.key_path);
  j["ca_path"] = opt_text(r.ca_path);
  j["has_passphrase"] = r.has_passphrase;
  return j;
}

Result<std::int64_t> upsert_client_cert_row(DbMutex& db, const ClientCertInput& in) {
  const std::string host = lower_trimmed(in.host);
  // The host is checked after trimming, so one of spaces only is rejected.
  if (host.empty()) return fail("host is required");
  if (in.format != "pem" && in.format != "pkcs12") return fail(fmt::format("invalid format '{}'", in.format));
  if (!in.cert_path && !in.ca_path) return fail("a cert or a CA path is required");
  // A pkcs12 entry needs no key path, and neither does a PEM entry with only a CA path.
  if (in.format == "pem" && in.cert_path && !in.key_path) return fail("a PEM client certificate requires a key path");
  // An empty passphrase counts as none, so an update keeps the stored value instead of clearing
  // it.
  const std::optional<std::string> given =
      in.passphrase && !in.passphrase->empty() ? in.passphrase : std::optional<std::string>();

  // The lock is taken only after validation and is held through the read-back and the write.
  auto conn = db.lock();
  TRY(conn);
  std::optional<std::string> stored;
  if (given) {
    auto sealed = crypto::encrypt_local_secret(*given, crypto::settings::kClientCertPassphraseLabel);
    TRY(sealed);
    stored = std::move(*sealed);
  } else if (in.id > 0) {
    auto kept = (*conn)->query_row<std::optional<std::string>>(
        "SELECT passphrase FROM client_certificates WHERE id=?1", {in.id},
        [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    TRY(kept);
    stored = std::move(*kept);  // written back exactly as it was stored
  }
  // Any positive id takes the update path; zero or a negative id inserts a new row.
  if (in.id > 0) {
    auto r = (*conn)->execute(
        "UPDATE client_certificates SET host=?1, port=?2, format=?3, cert_path=?4,\nkey_path=?5, ca_path=?6, passphrase=?7 WHERE id=?8",
        {host, in.port, in.format, in.cert_path, in.key_path, in.ca_path, stored, in.id});
    TRY(r);
    return in.id;
  }
  auto r = (*conn)->execute(
      "INSERT INTO client_certificates (host, port, format, cert_path, key_path, ca_path, passphrase)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {host, in.port, in.format, in.cert_path, in.key_path, in.ca_path, stored});
  TRY(r);
  // The new entry's id is the rowid just assigned on this same connection.
  return (*conn)->last_insert_rowid();
}

Result<std::vector<ClientCertRecord>> list_client_certs(DbMutex& db) {
  auto conn = db.lock();
  TRY(conn);
  auto rows = services::list_client_cert_rows(**conn);
  TRY(rows);
  std::vector<ClientCertRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(to_record(r));
  return out;
}

Result<std::int64_t> upsert_client_cert(DbMutex& db, std::int64_t id, const std::string& host,
                                        std::optional<std::uint16_t> port, const std::string& format,
                                        std::optional<std::string> cert_path, std::optional<std::string> key_path,
                                        std::optional<std::string> ca_path, std::optional<std::string> passphrase) {
  return upsert_client_cert_row(db, ClientCertInput{id, host, port, format, std::move(cert_path), std::move(key_path),
                                                    std::move(ca_path), std::move(passphrase)});
}

Result<void> delete_client_cert(DbMutex& db, std::int64_t id) {
  auto conn = db.lock();
  TRY(conn);
  auto r = (*conn)->execute("DELETE FROM client_certificates WHERE id=?1", {id});
  TRY(r);
  return {};
}

}  // namespace korvelan::commands::client_certs
