#pragma once
// The embedded web UI as the build generates it from ui/ (see gen/assetgen.cpp).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvelan::shell {

struct AssetEntry {
  std::string_view path;                  // always begins with "/"
  std::span<const std::uint8_t> brotli;   // the file as one Brotli stream
  std::size_t size;                       // decompressed size
  std::string_view script_hashes;         // HTML only: inline-script hashes as policy sources
};

namespace generated {
extern const std::span<const AssetEntry> kAssets;  // sorted by path
extern const std::string_view kBridgeScript;       // injected into every page
extern const std::string_view kGlobalScriptHashes; // hashes of the injected scripts
extern const std::span<const std::uint8_t, 4096> kWindowIcon;  // 32 x 32 RGBA
}  // namespace generated

}  // namespace korvelan::shell
