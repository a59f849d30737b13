/*
 * Reads OpenSSH known_hosts text and judges an offered host key against it. known_host_entries
 * splits the text into lines and blank-separated fields and keeps the lines whose host list
 * matches the name through host_list_matches. That matching is exact or by hash for trusting
 * lines, and uses glob patterns for revoked lines and negations. Each kept key is marked readable
 * when its Base64 blob names the written type. read_known_hosts feeds a file in and logs the first
 * warnings; judge_host_key and preferred_host_key_algorithms then work only from those entries,
 * the first importing keys with libssh after a one-time ssh_init.
 */
#include "ssh/known_hosts.h"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/outside_file.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode_text.h"

namespace quorvane::ssh {
namespace {

// OpenSSH gives up on a pattern of this many characters or more.
constexpr size_t kMaxPatternChars = 1023;
// Warnings about unreadable lines per read: a broken file must not flood the log.
constexpr size_t kWarningsLogged = 10;

std::shared_ptr<spdlog::logger> logger() {
  // The logger is fetched once; initialisation of a function-local static is thread-safe.
  static auto l = log::get("ssh.known_hosts");
  return l;
}

// OpenSSH's match_pattern: "*" any run, "?" any one character, everything else literal. Only
// for entries that take trust away (negations, revocations).
bool glob_match(std::string_view s, std::string_view p) {
  // Greedy matching with one backtrack point: star holds the last "*" seen and mark the subject
  // position it started at. On a mismatch the star absorbs one more character and matching resumes
  // after it. Example: "db1.example" against "db*.example": "*" first takes nothing, "." fails
  // against "1", the star takes "1", and the rest matches. Comparison is bytewise, so callers
  // lower-case the pattern.
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// "|1|" salt "|" hash: matches when the entry is exactly the hash of `name` with that salt.
std::optional<bool> hashed_entry_matches(std::string_view entry, std::string_view name) {
  // Callers have checked the "|1|" prefix, so rest is salt, "|", hash.
  const std::string_view rest = entry.substr(3);
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto salt = text::base64_decode(rest.substr(0, bar));
  // A salt that does not decode or has another length makes the entry unreadable (nullopt), not a
  // mismatch.
  if (!salt || salt->size() != 20) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac.data(), &len)) {
    return std::nullopt;
  }
  // The entry is rebuilt from the salt and the computed HMAC and compared whole, so any difference
  // in the written Base64, padding included, means no match.
  const std::string expected =
      "|1|" + text::base64_encode(*salt) + "|" +
      text::base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
  return expected == entry;
}

// How the entries of a host list take part in a look-up.
enum class Reading {
  // A line that vouches for a key: an entry names the host exactly or by its hash, so that no
  // pattern written for other hosts ever vouches for this one.
  Trusting,
  // A line that withdraws trust (@revoked): also OpenSSH's "*" and "?" patterns, so that
  // whatever OpenSSH would refuse is refused here too.
  Withdrawing,
};

// Whether a host list matches `name`. A negated entry ("!pattern", read with OpenSSH's
// patterns) that matches excludes the line, whatever else on it matches. nullopt when nothing
// matches and a hashed entry could not be read.
std::optional<bool> host_list_matches(std::string_view list, std::string_view name,
                                      Reading reading) {
  bool positive = false, unreadable = false;
  size_t i = 0;
  // "<=" lets the last entry run, and a list ending in a comma, or an empty list, ends with an
  // empty entry that is skipped. Example: "a," yields the entries "a" and "".
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = list.substr(i, comma - i);
    i = comma + 1;
    if (entry.empty()) continue;
    const bool negated = entry.front() == '!';
    if (negated) entry.remove_prefix(1);
    // OpenSSH gives up on the whole list at an entry this long.
    if (entry.size() >= kMaxPatternChars) return false;
    if (negated) {
      // A matching negation ends the look-up at once, whatever matched before; the entry is
      // lower-cased because name already is.
      if (glob_match(name, text::to_ascii_lower(entry))) return false;
      continue;
    }
    if (entry.starts_with("|1|")) {
      auto hashed = hashed_entry_matches(entry, name);
      // An unreadable hash does not stop the scan, since a later entry may still match; it counts
      // only when nothing matched.
      if (!hashed) unreadable = true;
      positive = positive || hashed.value_or(false);
      continue;
    }
    if (reading == Reading::Withdrawing) {
      positive = positive || glob_match(name, text::to_ascii_lower(entry));
    } else {
      positive = positive || text::equals_ascii_lower(entry, name);
    }
  }
  if (!positive && unreadable) return std::nullopt;
  return positive;
}

// The key type named at the start of a public-key blob (a length-prefixed string).
std::optional<std::string> blob_type(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  // The first four bytes are a big-endian length. Example: 00 00 00 0b followed by "ssh-ed25519"
  // gives that 11-character name.
  uint32_t len = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                 (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  // The subtraction cannot wrap because a size of at least 4 was checked above.
  if (len == 0 || len > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, len));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The next field of `line` from `pos`: up to a blank, after skipping blanks before it.
std::string_view next_field(std::string_view line, size_t& pos) {
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  const size_t start = pos;
  while (pos < line.size() && !is_blank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

void init_libssh_for_keys() {
  static std::once_flag once;
  // ssh_init runs once per process before any key is imported or compared.
  std::call_once(once, [] { ssh_init(); });
}

// Lets a KeyPtr free its libssh key on every return path of judge_host_key.
struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

KeyPtr import_key(const std::string& type, const std::string& base64) {
  ssh_key key = nullptr;
  // An unknown type name gives null, and so does a Base64 text that libssh cannot import as that
  // type.
  const auto kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN ||
      ssh_pki_import_pubkey_base64(base64.c_str(), kind, &key) != SSH_OK) {
    return nullptr;
  }
  return KeyPtr(key);
}

}  // namespace

std::string known_hosts_name(std::string_view host, uint16_t port) {
  std::string name = text::to_ascii_lower(host);
  // Example: "Host.Example" on port 22 gives "host.example"; on port 2222 it gives
  // "[host.example]:2222".
  if (port == 22) return name;
  return fmt::format("[{}]:{}", name, port);
}

std::optional<bool> host_field_matches(std::string_view field, std::string_view name) {
  return host_list_matches(field, name, Reading::Trusting);
}

std::vector<KnownHostEntry> known_host_entries(std::string_view text, std::string_view name,
                                               std::vector<std::string>* warnings) {
  std::vector<KnownHostEntry> entries;
  auto warn = [&](size_t line, std::string_view why) {
    if (warnings) warnings->push_back(fmt::format("line {}: {}", line, why));
  };
  size_t line_no = 0;
  size_t start = 0;
  // A final line without a newline is still read, and a text ending in "\n" adds no empty line.
  // Removing a trailing "\r" makes CRLF files read the same.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t pos = 0;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    // Blank and "#" lines are skipped with no warning and no entry.
    if (pos == line.size() || line[pos] == '#') continue;

    KnownHostEntry entry;
    entry.line = line_no;
    if (line[pos] == '@') {
      const std::string_view marker = next_field(line, pos);
      if (marker == "@cert-authority") {
        entry.marker = HostKeyMarker::CertAuthority;
      } else if (marker == "@revoked") {
        entry.marker = HostKeyMarker::Revoked;
      } else {
        warn(line_no, "unknown marker");
        continue;
      }
    }
    const std::string_view hosts = next_field(line, pos);
    const std::string_view type = next_field(line, pos);
    const std::string_view key = next_field(line, pos);
    // An empty key field does not skip the line; it becomes an entry marked unreadable below.
    if (hosts.empty() || type.empty()) {
      warn(line_no, "no host key");
      continue;
    }
    auto matches = host_list_matches(
        hosts, name,
        entry.marker == HostKeyMarker::Revoked ? Reading::Withdrawing : Reading::Trusting);
    if (!matches) {
      warn(line_no, "a hashed host name that cannot be read");
      continue;
    }
    // Lines for other hosts are dropped silently.
    if (!*matches) continue;
    entry.type = std::string(type);
    entry.base64 = std::string(key);
    auto blob = text::base64_decode(key);
    // The Base64 must decode and the type inside the blob must equal the written type. Example: an
    // "ssh-rsa" line whose blob names "ssh-ed25519" is kept but counts for nothing.
    entry.readable = !key.empty() && blob && blob_type(*blob) == entry.type;
    if (!entry.readable) warn(line_no, "a host key that cannot be read");
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<std::vector<KnownHostEntry>, std::string> read_known_hosts(
    const std::filesystem::path& file, std::string_view name) {
  auto text = core::read_outside_file(file.string(), kMaxKnownHostsBytes);
  if (!text) {
    // A missing file is a success with no entries, which judge_host_key turns into Unknown.
    if (text.error().kind == core::FileRefusal::Kind::Missing) return {};
    return std::unexpected(text.error().text);
  }
  std::vector<std::string> warnings;
  auto entries = known_host_entries(*text, name, &warnings);
  // Only the first kWarningsLogged warnings reach the log; the rest are dropped.
  for (size_t i = 0; i < warnings.size() && i < kWarningsLogged; ++i) {
    logger()->warn("{}: {}: skipped", file.string(), warnings[i]);
  }
  return entries;
}

std::optional<std::filesystem::path> default_known_hosts_file() {
  std::string home;
  // HOME takes precedence; the account record is used only when HOME is unset.
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

HostKeyVerdict judge_host_key(const std::vector<KnownHostEntry>& entries,
                              std::string_view offered) {
  init_libssh_for_keys();
  const std::string offered_b64(offered);
  auto blob = text::base64_decode(offered);
  auto type = blob ? blob_type(*blob) : std::nullopt;
  // An offered key that does not decode or import leaves key null, so no entry equals it. No
  // revoked line can match then, and plain lines give Changed, or Unknown when there are none.
  KeyPtr key = type ? import_key(*type, offered_b64) : nullptr;
  bool any_plain = false, trusted = false;
  for (const auto& e : entries) {
    if (!e.readable || e.marker == HostKeyMarker::CertAuthority) continue;
    KeyPtr recorded = import_key(e.type, e.base64);
    if (!recorded) {
      logger()->warn("known_hosts line {}: a host key that cannot be read: skipped", e.line);
      continue;
    }
    const bool equal = key && ssh_key_cmp(recorded.get(), key.get(), SSH_KEY_CMP_PUBLIC) == 0;
    if (e.marker == HostKeyMarker::Revoked) {
      // A revoked match returns at once, even after an earlier plain line held the same key.
      if (equal) return HostKeyVerdict::Revoked;
      continue;
    }
    // Only plain entries whose key imported count toward Changed.
    any_plain = true;
    trusted = trusted || equal;
  }
  if (trusted) return HostKeyVerdict::Trusted;
  return any_plain ? HostKeyVerdict::Changed : HostKeyVerdict::Unknown;
}

std::string preferred_host_key_algorithms(const std::vector<KnownHostEntry>& entries) {
  static constexpr std::array<std::string_view, 6> kAll = {
      "ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp256", "rsa-sha2-512",        "rsa-sha2-256"};
  // Revocation here compares the Base64 text as written, not the parsed keys.
  auto revoked = [&](const KnownHostEntry& e) {
    for (const auto& r : entries) {
      if (r.marker == HostKeyMarker::Revoked && r.readable && r.base64 == e.base64) return true;
    }
    return false;
  };
  auto recorded = [&](std::string_view alg) {
    for (const auto& e : entries) {
      if (e.marker != HostKeyMarker::None || !e.readable || revoked(e)) continue;
      // A recorded ssh-rsa key counts for both rsa-sha2 signature algorithms.
      if (e.type == alg || (e.type == "ssh-rsa" && alg.starts_with("rsa-sha2-"))) return true;
    }
    return false;
  };
  std::vector<std::string_view> order;
  for (auto a : kAll) {
    if (recorded(a)) order.push_back(a);
  }
  // Empty when no plain, readable, unrevoked entry names any of the six algorithms.
  if (order.empty()) return {};
  // The list always ends up holding all six algorithms. Example: only ssh-rsa recorded gives
  // "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256".
  for (auto a : kAll) {
    if (!recorded(a)) order.push_back(a);
  }
  std::string out;
  for (auto o : order) {
    if (!out.empty()) out += ',';
    out += o;
  }
  return out;
}

std::string sha256_fingerprint(std::string_view blob) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), md.data(), &len, EVP_sha256(), nullptr);
  // A SHA-256 digest is 32 bytes, so the unpadded Base64 is 43 characters.
  return "SHA256:" + text::base64_encode(std::string_view(reinterpret_cast<char*>(md.data()), len),
                                         text::Base64Padding::Unpadded);
}

std::string no_entry_text(std::string_view host, uint16_t port, std::string_view fingerprint) {
  // The host and port are shown as given, port 22 included, and not in known_hosts_name form.
  return fmt::format(
      "No known_hosts entry for {}:{} (offered key fingerprint {}). Connect once with your "
      "terminal's ssh client, or run `ssh-keyscan -p {} {} >> ~/.ssh/known_hosts`, to trust "
      "this host, then try again.",
      host, port, fingerprint, port, host);
}

std::string mismatch_text(std::string_view host, uint16_t port, std::string_view fingerprint) {
  return fmt::format(
      "The SSH host key offered by {}:{} does NOT match the one in your known_hosts file "
      "(offered fingerprint {}). This could mean the server was rebuilt — or it could be a "
      "man-in-the-middle attack. Refusing to connect; verify the server's real fingerprint "
      "out-of-band before updating known_hosts.",
      host, port, fingerprint);
}

std::string revoked_text(std::string_view host, uint16_t port, std::string_view fingerprint) {
  return fmt::format(
      "REVOKED HOST KEY DETECTED: the SSH host key offered by {}:{} (fingerprint {}) is marked "
      "@revoked in your known_hosts file. Refusing to connect; ask the server's administrator "
      "for its current key.",
      host, port, fingerprint);
}

std::string unreadable_known_hosts_text(std::string_view why) {
  return fmt::format(
      "Your known_hosts file could not be read ({}), so no SSH host key can be checked. Make "
      "~/.ssh/known_hosts a regular file, then try again.",
      why);
}

}  // namespace quorvane::ssh
