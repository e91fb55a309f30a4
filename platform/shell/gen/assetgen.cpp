// Build-time generator of the embedded web UI table.
//
//   korvelan-assetgen OUT.cpp UI_DIR BRIDGE_JS ICON_RGBA REL_PATH...
//
// A REL_PATH of the form "rel/path=/absolute/source" takes its bytes from the source file (the
// editor library installed by the system) and is served under rel/path.
// Every listed file under UI_DIR becomes one entry: its path (with a leading "/") and its bytes as
// one Brotli stream, sorted by path so the program can look entries up by binary search. For each
// HTML file the SHA-256 hashes of its inline scripts are computed here, as policy sources. The
// bridge script the shell injects into every page is embedded as plain text with its own hash, and
// the window icon as raw RGBA pixels.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after >= low.size() || !(std::isspace(static_cast<unsigned char>(low[after])) || low[after] == '>')) {
      pos = after;
      continue;
    }
    const std::size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t i = tag.find("src"); i != std::string::npos; i = tag.find("src", i + 3)) {
      const bool start_ok = i > 0 && std::isspace(static_cast<unsigned char>(tag[i - 1]));
      std::size_t j = i + 3;
      while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
      if (start_ok && j < tag.size() && tag[j] == '=') has_src = true;
    }
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

void write_bytes(std::ostream& os, const std::string& name, const std::string& bytes) {
  os << "alignas(8) constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << "\n ";
    os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) os << " 0";
  os << "\n};\n";
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: korvelan-assetgen OUT.cpp UI_DIR BRIDGE_JS ICON_RGBA REL_PATH...\n");
    return 2;
  }
  const std::string out_path = argv[1], ui_dir = argv[2];
  // (served path, source file) pairs, sorted by the served path.
  std::vector<std::pair<std::string, std::string>> files;
  for (int a = 5; a < argc; ++a) {
    const std::string arg = argv[a];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) files.emplace_back(arg, ui_dir + "/" + arg);
    else files.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end(),
                          [](const auto& x, const auto& y) { return x.first == y.first; }),
              files.end());
  std::vector<std::string> rels;
  for (const auto& f : files) rels.push_back(f.first);

  std::string bridge, icon;
  if (!read_file(argv[3], bridge)) {
    std::fprintf(stderr, "korvelan-assetgen: cannot read %s\n", argv[3]);
    return 1;
  }
  if (!read_file(argv[4], icon) || icon.size() != 32 * 32 * 4) {
    std::fprintf(stderr, "korvelan-assetgen: %s must hold 4096 bytes of RGBA\n", argv[4]);
    return 1;
  }

  std::ostringstream os;
  os << "// Generated by korvelan-assetgen from ui/. Do not edit.\n"
        "#include \"platform/shell/asset_table.hpp\"\n\n"
        "namespace korvelan::shell::generated {\nnamespace {\n";
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    std::string bytes;
    if (!read_file(files[i].second, bytes)) {
      std::fprintf(stderr, "korvelan-assetgen: cannot read %s\n", files[i].second.c_str());
      return 1;
    }
    const std::string packed = brotli(bytes);
    if (packed.empty() && !bytes.empty()) {
      std::fprintf(stderr, "korvelan-assetgen: compression failed for %s\n", rels[i].c_str());
      return 1;
    }
    write_bytes(os, "kData" + std::to_string(i), packed);
    std::string hashes;
    const std::string ext = lower(rels[i].substr(rels[i].find_last_of('.') + 1));
    if (ext == "html" || ext == "htm") {
      for (const auto& script : inline_scripts(bytes)) hashes += (hashes.empty() ? "" : " ") + sha256_source(script);
    }
    entries.push_back("{" + quote("/" + rels[i]) + ", {reinterpret_cast<const std::uint8_t*>(kData" +
                      std::to_string(i) + "), " + std::to_string(packed.size()) + "}, " +
                      std::to_string(bytes.size()) + ", " + quote(hashes) + "}");
  }
  write_bytes(os, "kBridge", bridge);
  write_bytes(os, "kIcon", icon);
  os << "constexpr AssetEntry kEntries[] = {\n";
  for (const auto& e : entries) os << "  " << e << ",\n";
  if (entries.empty()) os << "  {\"\", {}, 0, \"\"},\n";
  os << "};\n}  // namespace\n\n"
        "const std::span<const AssetEntry> kAssets(kEntries, " << entries.size() << ");\n"
        "const std::string_view kBridgeScript(reinterpret_cast<const char*>(kBridge), " << bridge.size() << ");\n"
        "const std::string_view kGlobalScriptHashes = " << quote(sha256_source(bridge)) << ";\n"
        "const std::span<const std::uint8_t, 4096> kWindowIcon(kIcon, 4096);\n"
        "}  // namespace korvelan::shell::generated\n";

  const std::string text = os.str();
  std::string old;
  if (read_file(out_path, old) && old == text) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}
