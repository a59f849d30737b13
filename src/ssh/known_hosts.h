#pragma once
// The known-hosts check of the host key. A line vouches for a host only when an entry of its
// host list names it exactly (ASCII case aside) or by its hashed "|1|" form, under
// "[host]:port" for ports other than 22: "*" and "?" in such an entry are plain characters, so
// a pattern never vouches for a server. What takes trust away is read as OpenSSH reads it, so
// nothing OpenSSH refuses is accepted here: a negated entry ("!pattern", with OpenSSH's
// wildcards) that matches excludes its line whatever else on it matches, and an "@revoked"
// line matches by OpenSSH's patterns too. "@cert-authority" lines count for nothing. A line
// that cannot be read (an unknown marker, a bad hash, a key that does not parse or whose type
// differs from its blob) is skipped with a warning in the log; it never hides the lines around
// it. Fields are split at runs of blanks. The file is read afresh on every call, only when it
// is a regular file and up to kMaxKnownHostsBytes, and never written. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ssh {

inline constexpr size_t kMaxKnownHostsBytes = 64u << 20;

// The name a key is recorded under: the host (ASCII lower-cased, as OpenSSH looks it up) for
// port 22, else "[host]:port".
std::string known_hosts_name(std::string_view host, uint16_t port);

enum class HostKeyMarker { None, CertAuthority, Revoked };

// One line that speaks for the name: a plain or certificate-authority line whose host list
// names it, or a revoked line whose patterns match it.
struct KnownHostEntry {
  size_t line = 0;  // 1-based
  HostKeyMarker marker = HostKeyMarker::None;
  std::string type;       // the key type the line names ("ssh-ed25519")
  std::string base64;     // the public-key blob as written
  bool readable = false;  // the blob decodes and names `type`; unreadable lines count for nothing
};

// Whether the host list of a line that vouches for a key names `name` (already lower-cased):
// an entry equal to it or a hashed entry that verifies, unless a negated entry matches. nullopt
// when nothing names it and a hashed entry cannot be read.
std::optional<bool> host_field_matches(std::string_view field, std::string_view name);

// The entries of `text` (a whole known_hosts file) for `name`, in file order, marker lines
// included; `warnings` gets one text per line that was skipped for being unreadable.
std::vector<KnownHostEntry> known_host_entries(std::string_view text, std::string_view name,
                                               std::vector<std::string>* warnings = nullptr);

// The entries of the file for `name`, its unreadable lines logged as warnings. A file that
// does not exist has none. Error: why the file cannot be read (not a regular file, too large,
// an I/O error), a short sentence naming the path.
std::expected<std::vector<KnownHostEntry>, std::string> read_known_hosts(
    const std::filesystem::path& file, std::string_view name);

// $HOME/.ssh/known_hosts, HOME else the account record's home; nullopt without either.
std::optional<std::filesystem::path> default_known_hosts_file();

enum class HostKeyVerdict {
  Trusted,  // a plain entry holds the offered key, and no revoked entry does
  Unknown,  // no plain entry for the name
  Changed,  // plain entries, none holding the offered key
  Revoked,  // a revoked entry holds the offered key, whatever else the file says
};

// How OpenSSH would judge `offered` (the Base64 public-key blob the server presented) against
// the entries. Certificate-authority lines count for nothing: no certificate is asked for.
// Unreadable entries, and entries whose key libssh cannot parse, are skipped (the latter logged).
HostKeyVerdict judge_host_key(const std::vector<KnownHostEntry>& entries, std::string_view offered);

// The host-key algorithms to offer: those of the plain, readable, not revoked entries first
// (in the default order), then the rest, so that a server with several host keys presents one
// the user recorded and not one the user revoked.
std::string preferred_host_key_algorithms(const std::vector<KnownHostEntry>& entries);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 digest of a public-key blob.
std::string sha256_fingerprint(std::string_view blob);

// The rejection texts.
std::string no_entry_text(std::string_view host, uint16_t port, std::string_view fingerprint);
std::string mismatch_text(std::string_view host, uint16_t port, std::string_view fingerprint);
std::string revoked_text(std::string_view host, uint16_t port, std::string_view fingerprint);
std::string unreadable_known_hosts_text(std::string_view why);

}  // namespace quorvane::ssh
