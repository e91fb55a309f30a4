/*
 * Reads the stored TLS client certificate entries, unsealing each passphrase, and turns them into
 * the material senders use by reading the cert, key and CA files. list_client_cert_rows needs the
 * database lock, while load_client_cert_files works from rows already listed, so a caller can list
 * under the lock, release it and only then touch the disk. read_client_cert_files does both in one
 * call. A failure reading an entry's files is collected as warning text rather than failing the
 * whole load.
 */
#include "services/client_certs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"

namespace korvelan::services {

namespace {

// The message text with the raw errno appended, so the exact code survives into warnings.
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The whole file, or the operating system's error text.
Result<std::string> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; errno is saved before close can overwrite it.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(os_error(e));
    }
    // Zero bytes means end of file; the loop reads in 64 KiB chunks until then.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::vector<ClientCertRow>> list_client_cert_rows(db::Connection& conn) {
  return conn.query_map<ClientCertRow>(
      "SELECT id, host, port, format, cert_path, key_path, ca_path, passphrase\nFROM client_certificates ORDER BY host, id", {},
      [](const db::Row& row) -> Result<ClientCertRow> {
        auto c = row.get_all<std::int64_t, std::string, std::optional<std::int64_t>, std::string, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>();
        TRY(c);
        auto& [id, host, port, format, cert, key, ca, pass] = *c;
        ClientCertRow r{id, std::move(host), std::nullopt, std::move(format), std::move(cert), std::move(key), std::move(ca),
                        std::nullopt, std::nullopt};
        // A null or out-of-range port stays none instead of being truncated into a different port
        // number.
        if (port && *port >= 0 && *port <= 65535) r.port = static_cast<std::uint16_t>(*port);
        if (pass) {
          auto open = crypto::decrypt_local_secret(*pass, crypto::settings::kClientCertPassphraseLabel);
          // A failed unseal is kept in passphrase_error rather than failing the listing, so one
          // bad entry does not hide the others.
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

LoadedClientCerts read_client_cert_files(db::Connection& conn) { return load_client_cert_files(list_client_cert_rows(conn)); }

LoadedClientCerts load_client_cert_files(Result<std::vector<ClientCertRow>> rows) {
  LoadedClientCerts out;
  // A failed listing yields no entries and a single warning.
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
        // continue drops the whole entry, including any CA file it names.
        continue;
      }
      http::ClientIdentity id;
      id.cert = std::move(*cert);
      // Only the exact format text "pem" reads a separate key file; any other format value is
      // loaded without one.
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
      // An unopened passphrase only warns; the entry is still used, with no passphrase.
      if (row.passphrase_error)
        out.warnings.push_back(fmt::format("client cert passphrase for host '{}': {}", row.host, *row.passphrase_error));
      id.passphrase = row.passphrase;
      m.identity = std::move(id);
    }
    // An entry without cert_path can still contribute a CA alone; an unreadable CA drops the entry
    // even when its identity loaded.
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

}  // namespace korvelan::services
