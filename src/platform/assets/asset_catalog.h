#pragma once
// The embedded front end as the web view and the test host see it: path lookup with the
// single-page fallback, Brotli decompression, and the content-security policy of HTML answers.
//
// Immutable once built; every method may be called from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/assets/asset_entry.h"

namespace quorvane::platform {

struct AssetResponse {
  std::string path;  // the table key that answered, e.g. "/index.html"
  std::string mime;
  std::string body;  // decompressed bytes
  // Set for HTML answers: the policy to send as the Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

class AssetCatalog {
 public:
  // `entries` and `blob` must outlive the catalog (the generated table is static).
  AssetCatalog(std::span<const AssetEntry> entries, std::string_view blob);

  // The catalog of the assets compiled into this executable.
  static AssetCatalog embedded();

  // The entry that answers `request_path` (query and fragment ignored): the path without its
  // leading "/" ("" means "index.html"), else that path + ".html", else + "/index.html",
  // else "index.html" itself. nullptr when even "index.html" is missing.
  const AssetEntry* resolve(std::string_view request_path) const;

  // The decompressed answer for `request_path`; nullopt when nothing answers it or its
  // stream is damaged.
  std::optional<AssetResponse> serve(std::string_view request_path) const;

  // default-src 'self'; script-src 'self' <every script's hash>; style-src ...
  const std::string& content_security_policy() const { return policy_; }

  std::span<const AssetEntry> entries() const { return entries_; }
  // The decompressed bytes of one entry; nullopt when its stream is damaged.
  std::optional<std::string> decompress(const AssetEntry& entry) const;
  // The entry's Brotli stream as embedded (a view into the blob); empty when out of range.
  std::string_view compressed(const AssetEntry& entry) const;

 private:
  const AssetEntry* find_exact(std::string_view key) const;

  std::span<const AssetEntry> entries_;
  std::string_view blob_;
  std::string policy_;
};

}  // namespace quorvane::platform
