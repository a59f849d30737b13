/*
 * Serves the embedded front end. resolve strips query and fragment, then tries the exact path,
 * then .html, then /index.html, and falls back to index.html. serve decompresses the matched
 * entry's Brotli slice of the blob and attaches to HTML answers the policy built once at
 * construction from the script hashes.
 */
#include "platform/assets/asset_catalog.h"

#include <brotli/decode.h>

#include "core/log.h"

namespace quorvane::platform {

namespace {

// Scripts come only from the application itself (by origin and by hash), styles may be inline
// attributes, workers may start from blob: URLs, and nothing reaches another origin: the
// window's bridge is a script message handler, the test host's is this same origin.
std::string build_policy(std::span<const AssetEntry> entries) {
  // Entries with an empty hash add nothing; each other hash follows 'self' after one space.
  std::string scripts = "'self'";
  for (const auto& e : entries)
    if (!e.script_hash.empty()) {
      scripts += ' ';
      scripts += e.script_hash;
    }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
         "worker-src 'self' blob:; connect-src 'self'";
}

// Cuts at whichever of ? or # comes first, so "/a.js?v=2#x" becomes "/a.js".
std::string_view strip_query(std::string_view path) {
  auto cut = path.find_first_of("?#");
  return cut == std::string_view::npos ? path : path.substr(0, cut);
}

}  // namespace

AssetCatalog::AssetCatalog(std::span<const AssetEntry> entries, std::string_view blob)
    : entries_(entries), blob_(blob), policy_(build_policy(entries)) {}

AssetCatalog AssetCatalog::embedded() {
  return AssetCatalog(embedded_asset_entries(), embedded_asset_blob());
}

const AssetEntry* AssetCatalog::find_exact(std::string_view key) const {
  // Table paths carry a leading '/' that keys lack, hence the size + 1 and front checks before
  // comparing the rest; a linear scan.
  for (const auto& e : entries_)
    if (e.path.size() == key.size() + 1 && e.path.front() == '/' && e.path.substr(1) == key)
      return &e;
  return nullptr;
}

const AssetEntry* AssetCatalog::resolve(std::string_view request_path) const {
  std::string_view path = strip_query(request_path);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Both "" and "/" resolve to index.html.
  if (path.empty()) path = "index.html";
  if (const auto* e = find_exact(path)) return e;
  std::string with_html = std::string(path) + ".html";
  if (const auto* e = find_exact(with_html)) return e;
  std::string with_index = std::string(path) + "/index.html";
  if (const auto* e = find_exact(with_index)) return e;
  log::get("platform.assets")->debug("Asset `{}` not found; fallback to index.html", path);
  // Unknown paths get index.html so the page's own routes load; nullptr only when that entry is
  // absent.
  return find_exact("index.html");
}

std::string_view AssetCatalog::compressed(const AssetEntry& entry) const {
  // Two comparisons so offset + size cannot overflow; an out-of-range entry yields an empty view,
  // which decompress treats as damaged.
  if (entry.offset > blob_.size() || entry.size > blob_.size() - entry.offset) return {};
  return blob_.substr(entry.offset, entry.size);
}

std::optional<std::string> AssetCatalog::decompress(const AssetEntry& entry) const {
  std::string_view stream = compressed(entry);
  if (stream.empty()) return std::nullopt;
  std::string out(entry.raw_size, '\0');
  size_t out_size = out.size();
  auto status =
      BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                              &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // The buffer is sized to raw_size up front; a stream decoding to any other length is rejected.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.raw_size) return std::nullopt;
  return out;
}

std::optional<AssetResponse> AssetCatalog::serve(std::string_view request_path) const {
  const AssetEntry* entry = resolve(request_path);
  if (!entry) return std::nullopt;
  auto body = decompress(*entry);
  if (!body) {
    log::get("platform.assets")->error("embedded asset `{}` is damaged", entry->path);
    return std::nullopt;
  }
  AssetResponse r{std::string(entry->path), std::string(entry->mime), std::move(*body), {}};
  if (entry->mime == "text/html") r.content_security_policy = policy_;
  return r;
}

}  // namespace quorvane::platform
