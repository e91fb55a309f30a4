#pragma once
// Serving the embedded web UI: path resolution with the single-page fallback, decompression, MIME
// type and the content-security policy with a fresh nonce for every HTML response.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/shell/asset_table.hpp"

#include "platform/text/hex.hpp"

namespace korvelan::shell {

// Read access to a table of entries (the generated one by default).
class AssetSource {
 public:
  explicit AssetSource(std::span<const AssetEntry> entries = generated::kAssets,
                       std::string_view global_hashes = generated::kGlobalScriptHashes);
  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of the entry with exactly this path.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // The global hashes followed by the page's own inline-script hashes (only the global ones when
  // the path has no entry).
  std::vector<std::string> script_hashes(std::string_view path) const;
  // The origins the policy of served pages lets the UI connect to (none by default).
  void set_connect_origins(std::vector<std::string> origins) { connect_origins_ = std::move(origins); }
  const std::vector<std::string>& connect_origins() const { return connect_origins_; }

 private:
  std::span<const AssetEntry> entries_;
  std::string_view global_hashes_;
  std::vector<std::string> connect_origins_;
};

struct AssetResponse {
  std::string path;      // the entry actually served
  std::string mime;
  std::string body;
  std::string csp;       // empty for anything but HTML
  std::string nonce;     // empty for anything but HTML
};

// The policy without nonce and hashes; connect-src names `connect_origins` after its own sources.
std::string base_policy(std::span<const std::string> connect_origins = {});
// The policy with the script hashes and the nonce added.
std::string policy_for(std::span<const std::string> connect_origins, const std::vector<std::string>& script_hashes,
                       std::string_view nonce);
// Writes nonce="..." into every <script> and <style> start tag.
std::string add_nonce(std::string_view html, std::string_view nonce);
// A fresh random nonce (base64 of 16 random bytes).
std::string make_nonce();
std::string mime_for(std::string_view path);
// Decodes %XX escapes (others left as they are).
using text::percent_decode;

// Answers a request for the URL path (the part after the origin, query and fragment removed).
Result<AssetResponse> serve(const AssetSource& source, std::string_view url_path);

// Brotli decompression of one stream of known size.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size_hint);

}  // namespace korvelan::shell
