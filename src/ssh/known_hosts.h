#pragma once
// The known-hosts look-up of the host-key check: which keys the user recorded for a host.
// Only exact host names and hashed "|1|" entries match; wildcards, negations and marker lines
// ("@revoked", "@cert-authority") never do. The file is read afresh on every call and never
// written. Pure apart from reading the file; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ssh {

// The name a key is recorded under: the host for port 22, else "[host]:port".
std::string known_hosts_name(std::string_view host, uint16_t port);

// One recorded key: its type name as the key blob states it ("ssh-ed25519", "ssh-rsa", ...)
// and the Base64 text of the public-key blob.
struct RecordedKey {
  std::string type;
  std::string base64;
};

// The keys recorded for `name`, in file order. A missing file yields none. nullopt when the
// look-up fails: the file cannot be read, or a matching line's key cannot be decoded.
std::optional<std::vector<RecordedKey>> read_known_keys(const std::filesystem::path& file,
                                                        std::string_view name);

// $HOME/.ssh/known_hosts, HOME else the account record's home; nullopt without either.
std::optional<std::filesystem::path> default_known_hosts_file();

// The host-key algorithms to offer for these recorded keys: theirs first, the rest after,
// so that a server with several host keys presents one the user recorded. Empty when
// nothing is recorded (the client's defaults then apply).
std::string preferred_host_key_algorithms(const std::vector<RecordedKey>& keys);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 digest of a public-key blob.
std::string sha256_fingerprint(std::string_view blob);

// The two rejection texts.
std::string no_entry_text(std::string_view host, uint16_t port, std::string_view fingerprint);
std::string mismatch_text(std::string_view host, uint16_t port, std::string_view fingerprint);

// Standard Base64 with or without padding; nullopt on any other character.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes, bool pad);

}  // namespace quorvane::ssh
