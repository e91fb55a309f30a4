#include "commands/client_certs/client_certs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"

namespace korvelan::commands::client_certs {

namespace {

using Json = nlohmann::ordered_json;

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The whole file, or the operating system's error text.
Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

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

Result<std::vector<ClientCertRow>> list_client_cert_rows(db::Connection& conn) {
  return conn.query_map<ClientCertRow>(
      "SELECT id, host, port, format, cert_path, key_path, ca_path, passphrase\nFROM client_certificates ORDER BY host, id", {},
      [](const db::Row& row) -> Result<ClientCertRow> {
        auto c = row.get_all<std::int64_t, std::string, std::optional<std::int64_t>, std::string, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>();
        if (!c) return fail(std::move(c.error()));
        auto& [id, host, port, format, cert, key, ca, pass] = *c;
        ClientCertRow r{id, std::move(host), std::nullopt, std::move(format), std::move(cert), std::move(key), std::move(ca),
                        std::nullopt, std::nullopt};
        if (port && *port >= 0 && *port <= 65535) r.port = static_cast<std::uint16_t>(*port);
        if (pass) {
          auto open = crypto::decrypt_local_secret(*pass, crypto::settings::kClientCertPassphraseLabel);
          if (!open) {
            r.passphrase_error = std::move(open.error());
          } else {
            // A value without the sealed prefix was stored before sealing and is used as it is.
            r.passphrase = open->has_value() ? std::move(**open) : std::move(*pass);
          }
        }
        return r;
      });
}

Result<std::int64_t> upsert_client_cert_row(DbMutex& db, const ClientCertInput& in) {
  const std::string host = lower_trimmed(in.host);
  if (host.empty()) return fail("host is required");
  if (in.format != "pem" && in.format != "pkcs12") return fail(fmt::format("invalid format '{}'", in.format));
  if (!in.cert_path && !in.ca_path) return fail("a cert or a CA path is required");
  if (in.format == "pem" && in.cert_path && !in.key_path) return fail("a PEM client certificate requires a key path");
  const std::optional<std::string> given =
      in.passphrase && !in.passphrase->empty() ? in.passphrase : std::optional<std::string>();

  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  std::optional<std::string> stored;
  if (given) {
    auto sealed = crypto::encrypt_local_secret(*given, crypto::settings::kClientCertPassphraseLabel);
    if (!sealed) return fail(std::move(sealed.error()));
    stored = std::move(*sealed);
  } else if (in.id > 0) {
    auto kept = (*conn)->query_row<std::optional<std::string>>(
        "SELECT passphrase FROM client_certificates WHERE id=?1", {in.id},
        [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    if (!kept) return fail(std::move(kept.error()));
    stored = std::move(*kept);  // written back exactly as it was stored
  }
  if (in.id > 0) {
    auto r = (*conn)->execute(
        "UPDATE client_certificates SET host=?1, port=?2, format=?3, cert_path=?4,\nkey_path=?5, ca_path=?6, passphrase=?7 WHERE id=?8",
        {host, in.port, in.format, in.cert_path, in.key_path, in.ca_path, stored, in.id});
    if (!r) return fail(std::move(r.error()));
    return in.id;
  }
  auto r = (*conn)->execute(
      "INSERT INTO client_certificates (host, port, format, cert_path, key_path, ca_path, passphrase)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {host, in.port, in.format, in.cert_path, in.key_path, in.ca_path, stored});
  if (!r) return fail(std::move(r.error()));
  return (*conn)->last_insert_rowid();
}

Result<std::vector<ClientCertRecord>> list_client_certs(DbMutex& db) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto rows = list_client_cert_rows(**conn);
  if (!rows) return fail(std::move(rows.error()));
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
  if (!conn) return fail(std::move(conn.error()));
  auto r = (*conn)->execute("DELETE FROM client_certificates WHERE id=?1", {id});
  if (!r) return fail(std::move(r.error()));
  return {};
}

LoadedClientCerts read_client_cert_files(db::Connection& conn) { return load_client_cert_files(list_client_cert_rows(conn)); }

LoadedClientCerts load_client_cert_files(Result<std::vector<ClientCertRow>> rows) {
  LoadedClientCerts out;
  if (!rows) {
    out.warnings.push_back("listing client certs: " + rows.error());
    return out;
  }
  for (auto& row : *rows) {
    http::ClientCertMaterial m;
    m.host = row.host;
    m.port = row.port;
    if (row.cert_path) {
      auto cert = read_whole_file(*row.cert_path);
      if (!cert) {
        out.warnings.push_back(fmt::format("client cert '{}': {}", *row.cert_path, cert.error()));
        continue;
      }
      http::ClientIdentity id;
      id.cert = std::move(*cert);
      id.is_pem = row.format == "pem";
      if (id.is_pem) {
        if (!row.key_path) {
          out.warnings.push_back(fmt::format("PEM cert for host '{}' has no key path", row.host));
          continue;
        }
        auto key = read_whole_file(*row.key_path);
        if (!key) {
          out.warnings.push_back(fmt::format("client key '{}': {}", *row.key_path, key.error()));
          continue;
        }
        id.key = std::move(*key);
      }
      if (row.passphrase_error)
        out.warnings.push_back(fmt::format("client cert passphrase for host '{}': {}", row.host, *row.passphrase_error));
      id.passphrase = row.passphrase;
      m.identity = std::move(id);
    }
    if (row.ca_path) {
      auto ca = read_whole_file(*row.ca_path);
      if (!ca) {
        out.warnings.push_back(fmt::format("CA '{}': {}", *row.ca_path, ca.error()));
        continue;
      }
      m.ca = std::move(*ca);
    }
    out.entries.push_back(std::move(m));
  }
  return out;
}

}  // namespace korvelan::commands::client_certs
