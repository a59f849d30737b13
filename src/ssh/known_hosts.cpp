#include "ssh/known_hosts.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

namespace quorvane::ssh {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool hashed_entry_matches(std::string_view entry, std::string_view name) {
  auto rest = entry.substr(3);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decode_base64(rest.substr(0, bar));
  auto hash = decode_base64(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac.data(), &len)) {
    return false;
  }
  return len == 20 && std::string_view(reinterpret_cast<const char*>(mac.data()), len) == *hash;
}

bool host_list_matches(std::string_view list, std::string_view name) {
  for (auto entry : split(list, ',')) {
    if (entry == name) return true;
    if (entry.starts_with("|1|") && hashed_entry_matches(entry, name)) return true;
  }
  return false;
}

// The key type named at the start of a public-key blob (a length-prefixed string).
std::optional<std::string> blob_type(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t len = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                 (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (len == 0 || len > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, len));
}

}  // namespace

std::string known_hosts_name(std::string_view host, uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // one stray character cannot carry a byte
  return out;
}

std::string encode_base64(std::string_view bytes, bool pad) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::vector<RecordedKey>> read_known_keys(const std::filesystem::path& file,
                                                        std::string_view name) {
  std::vector<RecordedKey> keys;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return ec ? std::nullopt : std::optional(keys);
  std::ifstream in(file, std::ios::binary);
  if (!in) return keys;  // unopenable counts as absent
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto fields = split(line, ' ');
    if (fields.size() < 3 || !host_list_matches(fields[0], name)) continue;
    auto blob = decode_base64(fields[2]);
    if (!blob) return std::nullopt;
    auto type = blob_type(*blob);
    if (!type) return std::nullopt;
    keys.push_back({*type, std::string(fields[2])});
  }
  if (in.bad()) return std::nullopt;
  return keys;
}

std::optional<std::filesystem::path> default_known_hosts_file() {
  std::string home;
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

std::string preferred_host_key_algorithms(const std::vector<RecordedKey>& keys) {
  static constexpr std::array<std::string_view, 6> kAll = {
      "ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp256", "rsa-sha2-512",        "rsa-sha2-256"};
  std::vector<std::string_view> order;
  auto add = [&](std::string_view alg) {
    for (auto o : order) {
      if (o == alg) return;
    }
    order.push_back(alg);
  };
  for (const auto& k : keys) {
    if (k.type == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      for (auto a : kAll) {
        if (a == k.type) add(a);
      }
    }
  }
  if (order.empty()) return {};
  for (auto a : kAll) add(a);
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
  return "SHA256:" +
         encode_base64(std::string_view(reinterpret_cast<char*>(md.data()), len), false);
}

std::string no_entry_text(std::string_view host, uint16_t port, std::string_view fingerprint) {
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

}  // namespace quorvane::ssh
