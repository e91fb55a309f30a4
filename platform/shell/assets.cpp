/*
 * Serves the embedded web UI from a table of Brotli-compressed entries sorted by path. serve maps
 * a URL path through fallbacks to one entry, decompresses it and takes the MIME type from the
 * extension. An HTML page also gets a fresh nonce, written into its script and style start tags
 * and into a content-security policy built from the connect origins and the global and per-page
 * script hashes. AssetSource only reads the table; its connect origins are the one state set from
 * outside.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"

namespace korvelan::shell {

AssetSource::AssetSource(std::span<const AssetEntry> entries, std::string_view global_hashes)
    : entries_(entries), global_hashes_(global_hashes) {}

const AssetEntry* AssetSource::find(std::string_view path) const {
  // Binary search relies on entries sorted by path in byte order, and a path without an exact
  // match yields null rather than a neighbour.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetSource::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  auto bytes = brotli_decompress(e->brotli, e->size);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {
// Appends the space-separated words of `text`, skipping empty pieces so that runs of spaces or a
// trailing space add nothing; "'a'  'b' " yields 'a' and 'b'.
void split_into(std::string_view text, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}
}  // namespace

std::vector<std::string> AssetSource::script_hashes(std::string_view path) const {
  std::vector<std::string> out;
  split_into(global_hashes_, out);
  if (const AssetEntry* e = find(path)) split_into(e->script_hashes, out);
  return out;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size_hint) {
  std::string out;
  out.resize(size_hint);
  std::size_t out_size = size_hint;
  // Fast path: one call into a buffer of exactly the hinted size, accepted only when it succeeds
  // and fills the buffer completely. A zero hint always takes the streaming path.
  if (size_hint > 0 &&
      BrotliDecoderDecompress(data.size(), data.data(), &out_size, reinterpret_cast<std::uint8_t*>(out.data())) ==
          BROTLI_DECODER_RESULT_SUCCESS &&
      out_size == size_hint) {
    return out;
  }
  // Size unknown or wrong: stream it.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("brotli: out of memory");
  out.clear();
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  BrotliDecoderResult r;
  // Each round decodes into a 16 KiB stack buffer and appends what it produced. Anything but a
  // request for more output ends the loop, so truncated input ends as an error.
  do {
    std::uint8_t buf[16384];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: corrupt asset stream");
  return out;
}

std::string base_policy(std::span<const std::string> connect_origins) {
  std::string connect = "'self' ipc: http://ipc.localhost";
  for (const auto& o : connect_origins) connect += " " + o;
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: https: http:; font-src 'self' data:; "
      "connect-src {}; frame-ancestors 'none'",
      connect);
}

std::string policy_for(std::span<const std::string> connect_origins, const std::vector<std::string>& script_hashes,
                       std::string_view nonce) {
  std::string script = "script-src 'self'";
  for (const auto& h : script_hashes) script += " " + h;
  std::string style = "style-src 'self' 'unsafe-inline'";
  if (!nonce.empty()) {
    script += fmt::format(" 'nonce-{}'", nonce);
    style += fmt::format(" 'nonce-{}'", nonce);
  }
  std::string policy = base_policy(connect_origins);
  // Both targets are directives that base_policy always emits. script-src gains the hashes and the
  // nonce; style-src gains only the nonce.
  auto replace = [&](std::string_view from, const std::string& to) {
    const auto at = policy.find(from);
    policy.replace(at, from.size(), to);
  };
  replace("script-src 'self'", script);
  replace("style-src 'self' 'unsafe-inline'", style);
  return policy;
}

std::string add_nonce(std::string_view html, std::string_view nonce) {
  std::string out;
  out.reserve(html.size() + 64);
  std::size_t i = 0;
  auto tag_at = [&](std::size_t pos, std::string_view name) {
    // A tag matches only when '<' is followed by the name in any letter case and then '>', '/' or
    // whitespace. So "<scripts" and end tags such as "</script>" are left alone, and a name that
    // ends the input is never matched.
    if (pos + 1 + name.size() >= html.size() || html[pos] != '<') return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(html[pos + 1 + k])) != name[k]) return false;
    }
    const char next = html[pos + 1 + name.size()];
    return next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next));
  };
  while (i < html.size()) {
    std::size_t name_len = 0;
    if (tag_at(i, "script")) name_len = 6;
    else if (tag_at(i, "style")) name_len = 5;
    if (name_len) {
      // Copies "<script" or "<style" as written and puts the attribute right after the name, so
      // "<SCRIPT src=x>" becomes "<SCRIPT nonce="N" src=x>".
      out.append(html.substr(i, 1 + name_len));
      out += fmt::format(" nonce=\"{}\"", nonce);
      i += 1 + name_len;
      continue;
    }
    out += html[i++];
  }
  return out;
}

std::string make_nonce() {
  unsigned char raw[16];
  text::random_bytes(raw);
  unsigned char b64[32] = {};
  // 16 raw bytes encode to 24 base64 characters, which fit in the 32-byte buffer together with the
  // NUL that EVP_EncodeBlock writes.
  const int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

std::string mime_for(std::string_view path) {
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of('/');
  // An extension counts only after the last slash, so "/a.b/c" has none and "/x.JS" is looked up
  // as "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},         {"json", "application/json"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},        {"webp", "image/webp"},
      {"ico", "image/x-icon"},     {"woff2", "font/woff2"},     {"woff", "font/woff"},
      {"ttf", "font/ttf"},         {"txt", "text/plain"},       {"wasm", "application/wasm"},
      {"map", "application/json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

Result<AssetResponse> serve(const AssetSource& source, std::string_view url_path) {
  std::string_view p = url_path;
  // One trailing slash is dropped before decoding, so "/docs/" and "/docs" resolve alike, and "/"
  // becomes the empty path that maps to index.html.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "docs" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html", so
  // unknown routes get the root page. The error comes only when the table has no root index
  // either.
  const AssetEntry* entry = source.find("/" + path);
  if (!entry) {
    log::debug("korvelan_lib", "Asset `{}` not found; fallback to {}.html", path, path);
    entry = source.find("/" + path + ".html");
  }
  if (!entry) {
    log::debug("korvelan_lib", "Asset `{}` not found; fallback to {}/index.html", path, path);
    entry = source.find("/" + path + "/index.html");
  }
  if (!entry) {
    log::debug("korvelan_lib", "Asset `{}` not found; fallback to index.html", path);
    entry = source.find("/index.html");
  }
  if (!entry) return fail(fmt::format("asset not found: {}", path));

  auto body = brotli_decompress(entry->brotli, entry->size);
  TRY(body);
  AssetResponse r;
  r.path = std::string(entry->path);
  r.mime = mime_for(entry->path);
  // Only HTML gets a nonce, a policy and a rewritten body; other types pass through unchanged,
  // with csp and nonce left empty.
  if (r.mime == "text/html") {
    r.nonce = make_nonce();
    r.csp = policy_for(source.connect_origins(), source.script_hashes(entry->path), r.nonce);
    r.body = add_nonce(*body, r.nonce);
  } else {
    r.body = std::move(*body);
  }
  return r;
}

}  // namespace korvelan::shell
