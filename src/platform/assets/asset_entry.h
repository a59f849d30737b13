#pragma once
// One embedded front-end file, as the generated table describes it. The bytes live in one
// blob: `size` Brotli-compressed bytes from `offset`.

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvane::platform {

struct AssetEntry {
  std::string_view path;         // "/index.html", "/assets/index-Ab12.js"
  std::string_view mime;         // "text/javascript", ...
  std::size_t offset = 0;        // into the blob
  std::size_t size = 0;          // compressed length
  std::size_t raw_size = 0;      // decompressed length
  std::string_view script_hash;  // "'sha256-…'" for scripts, empty otherwise
};

// The table generated from ui/dist at build time (embedded_assets.cpp).
std::span<const AssetEntry> embedded_asset_entries();
std::string_view embedded_asset_blob();

}  // namespace quorvane::platform
