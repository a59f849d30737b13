// Host keys: the user's known_hosts decides, read with our own matcher, never written.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "ssh/session.h"
#include "ssh_fixture.h"

namespace quorvane::ssh {
namespace {

using testing::SshServer;
using testing::TempHome;

// Checks host-key verification by connecting to the test sshd with many known_hosts files and
// comparing the session's verdict with the OpenSSH client's on the same file. Each case builds the
// file, or a FIFO or symlink in its place, in a fresh TempHome; openssh_verdict runs ssh against
// only that file, then the session connects with the ed25519 user key and the test confirms the
// file was neither created nor changed. Each failing outcome maps to one exact Auth error message;
// Unreadable is never compared with OpenSSH.
enum class Expect { Ok, NoEntry, Mismatch, Revoked, Unreadable };

struct HostKeyCase {
  const char* name;
  // known_hosts content; nullopt: no file at all
  std::function<std::optional<std::string>(const SshServer&)> file;
  // The verdict expected from the session; OpenSSH must give the same unless openssh_accepts is
  // set.
  Expect expect;
  // Clears HOME around connect so no known_hosts can be found; OpenSSH is not consulted for such
  // rows.
  bool unset_home = false;
  bool hash = false;  // run ssh-keygen -H over the file first
  // Set up ~/.ssh/known_hosts as something other than a file (ssh itself is not asked then).
  std::function<void(const std::filesystem::path&)> special;
  // OpenSSH's client accepts this file where we refuse it: it falls back to the name without
  // the port when nothing is recorded for "[host]:port", and lets "*" and "?" patterns vouch
  // for a host; here a line vouches only for the names it holds.
  bool openssh_accepts = false;
};

// Runs a shell command and returns its stdout, read in pieces of at most 511 characters; a failed
// popen yields an empty string.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  std::array<char, 512> buf{};
  while (p && fgets(buf.data(), buf.size(), p)) out += buf.data();
  if (p) pclose(p);
  return out;
}

// Reads a file whole; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What OpenSSH's client answers for the same file: we refuse all it refuses, and accept only
// what it accepts, except where a case says it accepts more.
Expect openssh_verdict(const SshServer& srv, const std::filesystem::path& known_hosts) {
  // -F /dev/null and GlobalKnownHostsFile=/dev/null leave the given file as the only source;
  // BatchMode with StrictHostKeyChecking=yes keeps ssh from asking or adding a key,
  // UpdateHostKeys=no from rewriting it. The trailing 2>&1 is applied by the local shell, so ssh's
  // warnings reach out.
  const std::string out = shell_output(
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UpdateHostKeys=no "
      "-o CheckHostIP=no -o GlobalKnownHostsFile=/dev/null -o ConnectTimeout=20 "
      "-o IdentitiesOnly=yes -o UserKnownHostsFile='" +
      known_hosts.string() + "' -i '" + (srv.keys / "id_ed25519").string() + "' -p " +
      std::to_string(srv.port) + " " + srv.user + "@127.0.0.1 echo connected 2>&1");
  if (out.find("connected") != std::string::npos) return Expect::Ok;
  if (out.find("REVOKED HOST KEY DETECTED") != std::string::npos) return Expect::Revoked;
  if (out.find("HOST IDENTIFICATION HAS CHANGED") != std::string::npos) return Expect::Mismatch;
  // Anything else, including a refused unknown host, counts as NoEntry.
  return Expect::NoEntry;
}

TEST(HostKeys, KnownHostsDecidesNoLooserThanOpenSsh) {
  QV_REQUIRE_SSHD(srv);
  auto ed = [](const SshServer& s) {
    return testing::known_hosts_line(s, s.port, "host_ed25519.pub");
  };
  auto rsa = [](const SshServer& s) {
    return testing::known_hosts_line(s, s.port, "host_rsa.pub");
  };
  // The ed25519 line with another host field.
  auto ed_for = [](std::string hosts) {
    return [hosts](const SshServer& s) {
      auto line = testing::known_hosts_line(s, s.port, "host_ed25519.pub");
      // Keeps everything from the first space on, the key type and blob, replacing only the host
      // field.
      return hosts + line.substr(line.find(' '));
    };
  };
  // For a port other than 22 the recorded name is bracketed, as known_hosts_name builds it.
  auto bracketed = [](const SshServer& s) { return "[127.0.0.1]:" + std::to_string(s.port); };
  // Rows with openssh_accepts set are those where OpenSSH's wildcard or port fallback lets the
  // connection through but the session refuses. A negated match voids its own line only, so other
  // lines still count. A revoked ed25519 line fails even beside a plain entry, yet with the RSA
  // key also recorded the row expects Ok.
  const std::vector<HostKeyCase> cases = {
      {"exact bracketed key", ed, Expect::Ok},
      {"both keys recorded", [&](const SshServer& s) { return rsa(s) + ed(s); }, Expect::Ok},
      {"only the RSA key recorded", rsa, Expect::Ok},
      {"another key for the name",
       [&](const SshServer& s) {
         std::ifstream in(s.keys / "stranger_1.pub");
         std::string type, key;
         in >> type >> key;
         return bracketed(s) + " " + type + " " + key + "\n";
       },
       Expect::Mismatch},
      {"no file", [](const SshServer&) { return std::nullopt; }, Expect::NoEntry},
      {"empty file", [](const SshServer&) { return std::string(); }, Expect::NoEntry},
      {"no HOME", [](const SshServer&) { return std::nullopt; }, Expect::NoEntry, true},
      {"wildcard for every host", ed_for("*"), Expect::NoEntry, false, false, nullptr, true},
      {"wildcard for every port", ed_for("[127.0.0.1]:*"), Expect::NoEntry, false, false, nullptr,
       true},
      {"question marks", ed_for("[127.0.0.?]:*"), Expect::NoEntry, false, false, nullptr, true},
      {"wildcard beside the exact name", ed_for("*,[127.0.0.?]:*,other"), Expect::NoEntry, false,
       false, nullptr, true},
      {"plain name for a port other than 22", ed_for("127.0.0.1"), Expect::NoEntry, false, false,
       nullptr, true},
      {"negation wins on its line",
       [&](const SshServer& s) { return ed_for("!" + bracketed(s) + ",!127.0.0.1,*")(s); },
       Expect::NoEntry},
      {"negation of another host", ed_for("!10.0.0.1,*"), Expect::NoEntry, false, false, nullptr,
       true},
      {"negation of another host beside the name",
       [&](const SshServer& s) { return ed_for("!10.0.0.1," + bracketed(s))(s); }, Expect::Ok},
      {"negation by a pattern beside the name",
       [&](const SshServer& s) { return ed_for("!*.0.0.1*," + bracketed(s))(s); }, Expect::NoEntry},
      {"a negated line leaves the other lines",
       [&](const SshServer& s) { return ed_for("!" + bracketed(s) + ",*")(s) + ed(s); },
       Expect::Ok},
      {"revoked by a pattern",
       [&](const SshServer& s) { return ed(s) + "@revoked " + ed_for("[127.0.0.?]:*")(s); },
       Expect::Revoked},
      {"revoked marker alone", [&](const SshServer& s) { return "@revoked " + ed(s); },
       Expect::Revoked},
      {"revoked for every host, also recorded",
       [&](const SshServer& s) { return ed(s) + "@revoked " + ed_for("*")(s); }, Expect::Revoked},
      {"revoked key while the other type is recorded",
       [&](const SshServer& s) { return ed(s) + rsa(s) + "@revoked " + ed_for("*")(s); },
       Expect::Ok},
      {"a certificate authority line is no host key",
       [&](const SshServer& s) { return "@cert-authority " + ed_for("*")(s); }, Expect::NoEntry},
      {"hashed bracketed entry", ed, Expect::Ok, false, true},
      {"bad lines before a good one",
       [&](const SshServer& s) {
         return "garbage\nnot-a-host ssh-ed25519 %%%\n@bogus * x\n# comment\n" + ed(s);
       },
       Expect::Ok},
      {"unparsable key on a matching line, then the good one",
       [&](const SshServer& s) { return bracketed(s) + " ssh-ed25519 %%%\n" + ed(s); }, Expect::Ok},
      {"unparsable key on a matching line",
       [&](const SshServer& s) { return bracketed(s) + " ssh-ed25519 %%%\n"; }, Expect::NoEntry},
      {"key type that does not match the blob",
       [&](const SshServer& s) {
         auto line = ed(s);
         return bracketed(s) + " ssh-rsa " + line.substr(line.rfind(' ') + 1);
       },
       Expect::NoEntry},
      {"tabs between the fields",
       [&](const SshServer& s) {
         auto line = ed(s);
         line[line.find(' ')] = '\t';
         return "\t" + line;
       },
       Expect::Ok},
      {"a FIFO", nullptr, Expect::Unreadable, false, false,
       [](const std::filesystem::path& kh) { ASSERT_EQ(mkfifo(kh.c_str(), 0600), 0); }},
      {"a link to /dev/zero", nullptr, Expect::Unreadable, false, false,
       [](const std::filesystem::path& kh) { std::filesystem::create_symlink("/dev/zero", kh); }},
  };
  // ssh-keygen -l prints size, fingerprint, comment and type; cut keeps the SHA256 fingerprint,
  // still ending in the newline of shell output, which the later substr calls strip.
  const std::string fp =
      shell_output("ssh-keygen -l -E sha256 -f '" + (srv.host_keys / "host_ed25519.pub").string() +
                   "' | cut -d' ' -f2");
  const std::string fp_rsa =
      shell_output("ssh-keygen -l -E sha256 -f '" + (srv.host_keys / "host_rsa.pub").string() +
                   "' | cut -d' ' -f2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto kh = home.ssh_dir() / "known_hosts";
    if (c.special) {
      c.special(kh);
    } else if (auto text = c.file(srv)) {
      home.write_known_hosts(*text);
      if (c.hash) {
        // Hashing rewrites names into the |1| form and leaves a .old backup, removed here; the
        // assert confirms hashing took place.
        shell_output("ssh-keygen -q -H -f '" + kh.string() + "' >/dev/null 2>&1; rm -f '" +
                     kh.string() + ".old'");
        ASSERT_NE(slurp(kh).find("|1|"), std::string::npos);
      }
    }
    // Special rows are left out because slurp would wait on a FIFO or read /dev/zero without end.
    const bool had_file = !c.special && std::filesystem::exists(kh);
    const std::string before = had_file ? slurp(kh) : "";
    if (!c.special && !c.unset_home) {
      // With no file, OpenSSH gets a path in ~/.ssh that does not exist, matching what the session
      // sees.
      EXPECT_EQ(openssh_verdict(srv, had_file ? kh : home.ssh_dir() / "none"),
                c.openssh_accepts ? Expect::Ok : c.expect)
          << "OpenSSH's client judges this file otherwise";
    }
    // HOME is restored right after connect, so the checks below and later rows run with it set.
    if (c.unset_home) unsetenv("HOME");
    auto s = SshSession::connect(
        testing::key_config(srv, srv.port, srv.user, srv.keys / "id_ed25519"), std::nullopt);
    if (c.unset_home) setenv("HOME", home.path().c_str(), 1);
    // Connecting must not create, remove or edit known_hosts.
    if (!c.special) EXPECT_EQ(std::filesystem::exists(kh), had_file);
    if (had_file) EXPECT_EQ(slurp(kh), before);
    if (c.expect == Expect::Ok) {
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), ErrorCode::Auth);
    const std::string hostport = "127.0.0.1:" + std::to_string(srv.port);
    // The server offers the key the client prefers when nothing matching is recorded.
    const std::string offered =
        s.error().message().find(fp.substr(0, fp.size() - 1)) != std::string::npos ? fp : fp_rsa;
    const std::string fingerprint = offered.substr(0, offered.size() - 1);
    switch (c.expect) {
      case Expect::NoEntry:
        EXPECT_EQ(s.error().message(),
                  "No known_hosts entry for " + hostport + " (offered key fingerprint " +
                      fingerprint +
                      "). Connect once with your terminal's ssh client, or run `ssh-keyscan -p " +
                      std::to_string(srv.port) +
                      " 127.0.0.1 >> ~/.ssh/known_hosts`, to trust this host, then try again.");
        break;
      case Expect::Mismatch:
        EXPECT_EQ(s.error().message(),
                  "The SSH host key offered by " + hostport +
                      " does NOT match the one in your known_hosts file (offered fingerprint " +
                      fingerprint +
                      "). This could mean the server was rebuilt — or it could be a "
                      "man-in-the-middle attack. Refusing to connect; verify the server's real "
                      "fingerprint out-of-band before updating known_hosts.");
        break;
      case Expect::Revoked:
        EXPECT_EQ(s.error().message(),
                  "REVOKED HOST KEY DETECTED: the SSH host key offered by " + hostport +
                      " (fingerprint " + fingerprint +
                      ") is marked @revoked in your known_hosts file. Refusing to connect; ask "
                      "the server's administrator for its current key.");
        break;
      // Reached only by Unreadable rows, the FIFO and the /dev/zero link.
      default:
        EXPECT_EQ(s.error().message(),
                  "Your known_hosts file could not be read ('" + kh.string() +
                      "' is not a regular file), so no SSH host key can be checked. Make "
                      "~/.ssh/known_hosts a regular file, then try again.");
    }
  }
}

}  // namespace
}  // namespace quorvane::ssh
