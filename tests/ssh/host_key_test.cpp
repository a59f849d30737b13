// Host keys: the user's known_hosts decides, read with our own matcher, never written.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ssh/session.h"
#include "ssh_fixture.h"

namespace quorvane::ssh {
namespace {

using testing::SshServer;
using testing::TempHome;

enum class Expect { Ok, NoEntry, Mismatch };

struct HostKeyCase {
  const char* name;
  // known_hosts content; nullopt: no file at all
  std::function<std::optional<std::string>(const SshServer&)> file;
  Expect expect;
  bool unset_home = false;
  bool hash = false;  // run ssh-keygen -H over the file first
};

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  std::array<char, 512> buf{};
  while (p && fgets(buf.data(), buf.size(), p)) out += buf.data();
  if (p) pclose(p);
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HostKeys, KnownHostsDecides) {
  QV_REQUIRE_SSHD(srv);
  auto ed = [](const SshServer& s) {
    return testing::known_hosts_line(s, s.port, "host_ed25519.pub");
  };
  auto rsa = [](const SshServer& s) {
    return testing::known_hosts_line(s, s.port, "host_rsa.pub");
  };
  const std::vector<HostKeyCase> cases = {
      {"exact bracketed key", ed, Expect::Ok},
      {"both keys recorded", [&](const SshServer& s) { return rsa(s) + ed(s); }, Expect::Ok},
      {"only the RSA key recorded", rsa, Expect::Ok},
      {"another key for the name",
       [](const SshServer& s) {
         std::ifstream in(s.keys / "stranger_1.pub");
         std::string type, key;
         in >> type >> key;
         return "[127.0.0.1]:" + std::to_string(s.port) + " " + type + " " + key + "\n";
       },
       Expect::Mismatch},
      {"no file", [](const SshServer&) { return std::nullopt; }, Expect::NoEntry},
      {"empty file", [](const SshServer&) { return std::string(); }, Expect::NoEntry},
      {"no HOME", [](const SshServer&) { return std::nullopt; }, Expect::NoEntry, true},
      {"wildcard only",
       [](const SshServer& s) {
         auto line = testing::known_hosts_line(s, s.port, "host_ed25519.pub");
         return "*" + line.substr(line.find(' '));
       },
       Expect::NoEntry},
      {"plain name for a port other than 22",
       [](const SshServer& s) {
         auto line = testing::known_hosts_line(s, s.port, "host_ed25519.pub");
         return "127.0.0.1" + line.substr(line.find(' '));
       },
       Expect::NoEntry},
      {"revoked marker",
       [](const SshServer& s) {
         return "@revoked " + testing::known_hosts_line(s, s.port, "host_ed25519.pub");
       },
       Expect::NoEntry},
      {"hashed bracketed entry", ed, Expect::Ok, false, true},
      {"bad line before a good one",
       [&](const SshServer& s) {
         return "garbage\nnot-a-host ssh-ed25519 %%%\n# comment\n" + ed(s);
       },
       Expect::Ok},
      {"unparsable key on a matching line",
       [&](const SshServer& s) {
         return "[127.0.0.1]:" + std::to_string(s.port) + " ssh-ed25519 %%%\n";
       },
       Expect::NoEntry},
  };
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
    if (auto text = c.file(srv)) {
      home.write_known_hosts(*text);
      if (c.hash) {
        shell_output("ssh-keygen -q -H -f '" + kh.string() + "' >/dev/null 2>&1; rm -f '" +
                     kh.string() + ".old'");
        ASSERT_NE(slurp(kh).find("|1|"), std::string::npos);
      }
    }
    const bool had_file = std::filesystem::exists(kh);
    const std::string before = had_file ? slurp(kh) : "";
    if (c.unset_home) unsetenv("HOME");
    auto s = SshSession::connect(
        testing::key_config(srv, srv.port, srv.user, srv.keys / "id_ed25519"), std::nullopt);
    if (c.unset_home) setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(std::filesystem::exists(kh), had_file);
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
    if (c.expect == Expect::NoEntry) {
      EXPECT_EQ(s.error().message(),
                "No known_hosts entry for " + hostport + " (offered key fingerprint " +
                    fingerprint +
                    "). Connect once with your terminal's ssh client, or run `ssh-keyscan -p " +
                    std::to_string(srv.port) +
                    " 127.0.0.1 >> ~/.ssh/known_hosts`, to trust this host, then try again.");
    } else {
      EXPECT_EQ(s.error().message(),
                "The SSH host key offered by " + hostport +
                    " does NOT match the one in your known_hosts file (offered fingerprint " +
                    fingerprint +
                    "). This could mean the server was rebuilt — or it could be a "
                    "man-in-the-middle attack. Refusing to connect; verify the server's real "
                    "fingerprint out-of-band before updating known_hosts.");
    }
  }
}

}  // namespace
}  // namespace quorvane::ssh
