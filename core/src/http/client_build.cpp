#include "http/client_build.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string_view>
#include <vector>

namespace korvelan::http {

namespace {

constexpr std::string_view kPemKeyError = "Invalid PEM client certificate or key (key must be PKCS#8 PEM): ";
constexpr std::string_view kPkcs12Error =
    "Invalid PKCS#12 client certificate (check the passphrase; legacy-encrypted .p12 files are rejected by "
    "OpenSSL 3): ";
constexpr std::string_view kCaError = "Invalid custom CA certificate: ";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The message of a failed step: its fixed beginning, then the error chain text.
std::unexpected<std::string> failed(std::string_view prefix, std::string_view chain) {
  std::string out;
  out.reserve(prefix.size() + chain.size());
  out.append(prefix);
  out.append(chain);
  return std::unexpected(std::move(out));
}

BioPtr read_bio(std::string_view bytes) { return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); }

// The error's own text, then ": " and each queued OpenSSL error whose text is not already there.
std::string chain_text(std::string own) {
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (own.find(buf) == std::string::npos) {
      own += ": ";
      own += buf;
    }
  }
  return own;
}

std::string to_pem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_to_pkcs8_pem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Never asks for a passphrase: an encrypted key fails to load.
int no_passphrase(char*, int, int, void*) { return -1; }

Result<PemIdentity> pem_identity(const std::string& cert_text, const std::string& key_text) {
  ERR_clear_error();
  std::string_view key = key_text;
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t' || key.front() == '\r' || key.front() == '\n'))
    key.remove_prefix(1);
  if (!key.starts_with("-----BEGIN PRIVATE KEY-----"))
    return failed(kPemKeyError, "the key is not an unencrypted PKCS#8 PEM private key");
  auto kb = read_bio(key);
  KeyPtr pkey(PEM_read_bio_PrivateKey(kb.get(), nullptr, &no_passphrase, nullptr));
  if (!pkey) return failed(kPemKeyError, chain_text("failed to read the private key"));

  auto cb = read_bio(cert_text);
  std::vector<X509Ptr> certs;
  while (X509* c = PEM_read_bio_X509(cb.get(), nullptr, &no_passphrase, nullptr)) certs.emplace_back(c);
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return failed(kPemKeyError, chain_text("failed to read the certificate"));
  ERR_clear_error();
  if (certs.empty()) return failed(kPemKeyError, "no certificate found in the certificate text");
  if (X509_check_private_key(certs.front().get(), pkey.get()) != 1)
    return failed(kPemKeyError, chain_text("the private key does not match the certificate"));

  PemIdentity id;
  for (const auto& c : certs) id.cert_chain += to_pem(c.get());
  id.key = key_to_pkcs8_pem(pkey.get());
  return id;
}

Result<Pkcs12Identity> pkcs12_identity(const std::string& archive, const std::optional<std::string>& passphrase) {
  ERR_clear_error();
  const std::string pass = passphrase.value_or("");
  if (pass.find('\0') != std::string::npos) return failed(kPkcs12Error, "the passphrase contains a NUL byte");
  auto bio = read_bio(archive);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!p12) return failed(kPkcs12Error, chain_text("not a PKCS#12 archive"));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int ok = PKCS12_parse(p12, pass.c_str(), &key, &cert, &chain);
  PKCS12_free(p12);
  KeyPtr key_owner(key);
  X509Ptr cert_owner(cert);
  if (chain) sk_X509_pop_free(chain, X509_free);
  if (ok != 1) return failed(kPkcs12Error, chain_text("failed to open the archive"));
  if (!key || !cert) return failed(kPkcs12Error, "the archive holds no private key and certificate");
  ERR_clear_error();
  return Pkcs12Identity{archive, pass};
}

// The certificates of a PEM text, as PEM again; other blocks (a private key, say) are skipped.
Result<std::string> ca_roots(const std::string& text) {
  ERR_clear_error();
  auto bio = read_bio(text);
  std::string out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return failed(kCaError, chain_text("the text is not valid PEM"));
    }
    const std::string_view kind = name;
    if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE" || kind == "TRUSTED CERTIFICATE") {
      const unsigned char* p = data;
      X509Ptr cert(kind == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (!cert) return failed(kCaError, chain_text("a certificate does not parse"));
      out += to_pem(cert.get());
    } else {
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
  }
  if (out.empty()) return fail("Custom CA contains no PEM certificate");
  return out;
}

}  // namespace

Result<std::shared_ptr<Client>> build_http_client(bool verify, const std::optional<ClientIdentity>& identity,
                                                  const std::optional<std::string>& ca, ClientOptions base) {
  base.verify = verify;
  if (identity) {
    if (identity->is_pem) {
      if (!identity->key) return fail("PEM client identity requires a private key");
      auto id = pem_identity(identity->cert, *identity->key);
      TRY(id);
      base.pem_identity = std::move(*id);
    } else {
      auto id = pkcs12_identity(identity->cert, identity->passphrase);
      TRY(id);
      base.pkcs12_identity = std::move(*id);
    }
  }
  if (ca) {
    auto roots = ca_roots(*ca);
    TRY(roots);
    base.extra_ca_pem = std::move(*roots);
  }
  return Client::create(std::move(base));
}

}  // namespace korvelan::http
