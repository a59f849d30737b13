// Authentication against the real sshd: password, key file, and the automatic method.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "ssh/session.h"
#include "ssh_fixture.h"

namespace quorvane::ssh {
namespace {

using testing::SshServer;
using testing::TempHome;

// Drives SshSession::connect against a live test sshd from a table of cases, each in a fresh
// TempHome whose known_hosts trusts the server's ed25519 host key, so only authentication and
// input checks decide the outcome. A case picks the auth method, an optional secret, keys copied
// into ~/.ssh and an optional private ssh-agent. It then compares the error code and the message,
// exactly or by prefix when the expected text ends in '*'. USER and SSH_AUTH_SOCK are
// process-wide, so they are set per case before connecting, and resolve_username is checked on
// environment alone.
constexpr const char* kAutoFailed =
    "SSH auto-auth failed: no identity offered by the running agent worked, and none of the "
    "default key files (~/.ssh/id_ed25519, id_ecdsa, id_rsa) worked either. Pick Password or "
    "Private key and specify one explicitly.";

// An ssh-agent of its own holding the given keys; stopped by pid.
class Agent {
 public:
  // Starts ssh-agent on a socket inside the temporary home and parses its -s shell output for the
  // pid; the 14 skipped characters are the length of "SSH_AGENT_PID=". If popen fails or that text
  // is missing, pid_ stays -1 and the destructor kills nothing. SSH_AUTH_SOCK is set for the whole
  // process, so the session under test sees this agent; ssh-add errors are silenced, so a key that
  // fails to load is simply absent from the agent.
  Agent(const TempHome& home, const std::vector<std::filesystem::path>& keys) {
    socket_ = (home.path() / "agent.sock").string();
    std::string out;
    FILE* p = popen(("ssh-agent -a '" + socket_ + "' -s").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    auto at = out.find("SSH_AGENT_PID=");
    if (at != std::string::npos) pid_ = std::atoi(out.c_str() + at + 14);
    setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
    for (const auto& k : keys) {
      std::system(("ssh-add -q '" + k.string() + "' 2>/dev/null").c_str());
    }
  }
  // Unsets SSH_AUTH_SOCK before stopping the agent, so a later case without an agent does not
  // inherit this socket.
  ~Agent() {
    unsetenv("SSH_AUTH_SOCK");
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// One row of the Methods table; rows are built by position in brace lists, so a new field must
// keep every existing row's values landing in the same members.
struct AuthCase {
  const char* name;
  metadata::SshAuthMethod::Variant method;
  // Handed to connect as the Secret: the password for Password, the passphrase for an encrypted
  // PrivateKey; nullopt passes no secret at all.
  std::optional<std::string> secret;
  std::vector<std::pair<std::string, std::string>> home_keys;  // fixture key -> name in ~/.ssh
  // How many keys stranger_1 to stranger_N go into a private agent; 0 starts no agent.
  int agent_strangers = 0;
  // Points the config at a port nobody listens on; with no password given, the expected Connection
  // error shows reachability is reported before the missing password.
  bool closed_port = false;
  std::optional<std::string> username;  // default: the test user
  std::optional<std::string>
      error;  // nullopt: success; else the message (prefix when ending in '*')
  // Read only when error is set; Auth holds for every failing row except the closed port, which
  // expects Connection.
  ErrorCode code = ErrorCode::Auth;
};

TEST(Authentication, Methods) {
  QV_REQUIRE_SSHD(srv);
  using metadata::SshAuthMethod;
  const std::string key = (srv.keys / "id_ed25519").string();
  const std::string enc = (srv.keys / "id_ed25519_enc").string();
  // Rows for the encrypted key reuse srv.password as its passphrase. Auto rows copy keys under
  // default names, e.g. id_ed25519_enc saved as id_ed25519, to show an encrypted default key is
  // passed over without a passphrase while id_rsa still logs in. In the last row seven agent keys
  // are offered and the expected outcome is kAutoFailed, even though id_rsa alone would work.
  const std::vector<AuthCase> cases = {
      {"password ok", SshAuthMethod::Password{}, srv.password, {}, 0, false, {}, std::nullopt},
      {"wrong password",
       SshAuthMethod::Password{},
       "wrong",
       {},
       0,
       false,
       {},
       "SSH password authentication was rejected by the server."},
      {"no password, reachable host",
       SshAuthMethod::Password{},
       std::nullopt,
       {},
       0,
       false,
       {},
       "SSH password was not provided."},
      {"no password, closed port",
       SshAuthMethod::Password{},
       std::nullopt,
       {},
       0,
       true,
       {},
       "Could not reach SSH host 127.0.0.1:*",
       ErrorCode::Connection},
      {"key ok", SshAuthMethod::PrivateKey{key}, std::nullopt, {}, 0, false, {}, std::nullopt},
      {"encrypted key with its passphrase",
       SshAuthMethod::PrivateKey{enc},
       srv.password,
       {},
       0,
       false,
       {},
       std::nullopt},
      {"encrypted key without passphrase",
       SshAuthMethod::PrivateKey{enc},
       std::nullopt,
       {},
       0,
       false,
       {},
       "Could not load SSH private key '" + enc + "': *"},
      {"key file missing",
       SshAuthMethod::PrivateKey{"/nonexistent/key"},
       std::nullopt,
       {},
       0,
       false,
       {},
       "Could not load SSH private key '/nonexistent/key': *"},
      {"blank user name falls back to USER",
       SshAuthMethod::PrivateKey{key},
       std::nullopt,
       {},
       0,
       false,
       "   ",
       std::nullopt},
      {"auto with only id_rsa",
       SshAuthMethod::Auto{},
       std::nullopt,
       {{"id_rsa", "id_rsa"}},
       0,
       false,
       {},
       std::nullopt},
      {"auto skips an encrypted id_ed25519",
       SshAuthMethod::Auto{},
       std::nullopt,
       {{"id_ed25519_enc", "id_ed25519"}, {"id_rsa", "id_rsa"}},
       0,
       false,
       {},
       std::nullopt},
      {"auto with nothing usable",
       SshAuthMethod::Auto{},
       std::nullopt,
       {},
       0,
       false,
       {},
       kAutoFailed},
      {"auto with a 7-key agent stops when the server hangs up",
       SshAuthMethod::Auto{},
       std::nullopt,
       {{"id_rsa", "id_rsa"}},
       7,
       false,
       {},
       kAutoFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.write_known_hosts(testing::known_hosts_line(srv, srv.port, "host_ed25519.pub"));
    // Each pair copies a fixture key to a new file name in ~/.ssh, so the automatic method finds
    // it at a default path.
    for (const auto& [from, to] : c.home_keys) home.copy_key(srv.keys / from, to);
    std::vector<std::filesystem::path> strangers;
    for (int i = 1; i <= c.agent_strangers; ++i)
      strangers.push_back(srv.keys / ("stranger_" + std::to_string(i)));
    std::optional<Agent> agent;
    // Declared after home, so it is destroyed first and the agent stops before the directory
    // holding its socket is removed.
    if (c.agent_strangers > 0) agent.emplace(home, strangers);
    // The blank-username row relies on this: "   " falls back to USER, which must name the test
    // user for the key login to pass.
    setenv("USER", srv.user.c_str(), 1);

    metadata::SshTunnelConfig config = testing::password_config(srv);
    config.auth.value = c.method;
    // An unset username means the test user; a set one, even all spaces, is passed to connect
    // unchanged.
    config.username = c.username.value_or(srv.user);
    if (c.closed_port) {
      // Its scope ends with this block, before connect, so only the port number is kept.
      testing::EchoServer gone;  // a port that was free a moment ago
      config.port = gone.port();
    }
    std::optional<Secret> secret;
    if (c.secret) secret.emplace(*c.secret);
    auto s = SshSession::connect(config, secret);
    if (!c.error) {
      // On an unexpected failure the streamed message shows the session's own reason.
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
      continue;
    }
    // An ASSERT failure here returns from the whole test, so later rows are not run.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), c.code);
    if (c.error->ends_with('*')) {
      EXPECT_TRUE(s.error().message().starts_with(c.error->substr(0, c.error->size() - 1)))
          << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), *c.error);
    }
  }
}

// Key files that OpenSSH would not load, and texts no server may see: refused, never waited on.
TEST(Authentication, KeyFilesAndLoginTextsRefused) {
  QV_REQUIRE_SSHD(srv);
  using metadata::SshAuthMethod;
  struct Case {
    const char* name;
    std::function<std::string(const TempHome&)> key;  // the key path, after setting it up
    std::optional<std::string> username;
    std::optional<std::string> error;  // nullopt: success; a prefix when ending in '*'
    ErrorCode code = ErrorCode::Auth;
  };
  // Returns a key setup that copies the ed25519 test key to ~/.ssh/k and sets its mode; the inner
  // lambda holds srv by reference and mode by value, so it stays usable while the cases run inside
  // this test.
  auto copy_with_mode = [&](std::filesystem::perms mode) {
    return [&srv, mode](const TempHome& home) {
      home.copy_key(srv.keys / "id_ed25519", "k");
      std::filesystem::permissions(home.ssh_dir() / "k", mode);
      return (home.ssh_dir() / "k").string();
    };
  };
  using P = std::filesystem::perms;
  // Shared tail of the permission message; the key path appears twice, quoted in the prefix and
  // again inside the suggested chmod command.
  const std::string chmod_hint = " (OpenSSH refuses such an unprotected key too); run `chmod 600 ";
  // In octal, owner read-write is 0600 and owner read-only 0400, both accepted; readable adds
  // group and others read for 0644; writable is owner_all without exec, 0600, plus group and
  // others read-write, 0666. The login-name row holds text that would read as an extra log line
  // and must be refused as InvalidInput.
  const std::vector<Case> cases = {
      {"owner only", copy_with_mode(P::owner_read | P::owner_write), {}, std::nullopt},
      {"read-only for the owner", copy_with_mode(P::owner_read), {}, std::nullopt},
      {"readable by everyone",
       copy_with_mode(P::owner_read | P::owner_write | P::group_read | P::others_read),
       {},
       "Could not load SSH private key '*"},
      {"writable by everyone",
       copy_with_mode(P::owner_all & ~P::owner_exec | P::group_read | P::group_write |
                      P::others_read | P::others_write),
       {},
       "Could not load SSH private key '*"},
      {"a FIFO",
       [](const TempHome& home) {
         const auto p = home.ssh_dir() / "fifo";
         mkfifo(p.c_str(), 0600);
         return p.string();
       },
       {},
       "Could not load SSH private key '*"},
      {"a link to /dev/zero",
       [](const TempHome& home) {
         const auto p = home.ssh_dir() / "zero";
         std::filesystem::create_symlink("/dev/zero", p);
         return p.string();
       },
       {},
       "Could not load SSH private key '*"},
      {"a NUL in the key path",
       [&srv](const TempHome&) {
         // The 5-byte literal puts a NUL before ".pub"; read as a C string the path would name
         // only the real key, so the expected result is an InvalidInput refusal, not a login.
         return (srv.keys / "id_ed25519").string() + std::string("\0.pub", 5);
       },
       {},
       "A NUL byte isn't valid in an SSH key path.",
       ErrorCode::InvalidInput},
      {"a line break in the login name", copy_with_mode(P::owner_read | P::owner_write),
       "qvssh\nFAKE: Accepted password for root",
       "The SSH username can't contain control characters (line breaks, tabs and the like).",
       ErrorCode::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.write_known_hosts(testing::known_hosts_line(srv, srv.port, "host_ed25519.pub"));
    const std::string path = c.key(home);
    // key_config already takes the path, and the method is set again from it; the username is
    // replaced only in the row that gives one.
    metadata::SshTunnelConfig config = testing::key_config(srv, srv.port, srv.user, path);
    config.auth.value = SshAuthMethod::PrivateKey{path};
    if (c.username) config.username = c.username;
    // No secret is passed: the copied key is unencrypted.
    auto s = SshSession::connect(config, std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), c.code);
    if (c.error->ends_with('*')) {
      EXPECT_TRUE(s.error().message().starts_with(c.error->substr(0, c.error->size() - 1)))
          << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), *c.error);
    }
    // Permission rows also pin the full message; the first letter of the name picks the mode, 'r'
    // for 0644 and 'w' for 0666.
    if (std::string_view(c.name).starts_with("readable") ||
        std::string_view(c.name).starts_with("writable")) {
      const char* mode = c.name[0] == 'r' ? "0644" : "0666";
      EXPECT_EQ(s.error().message(), "Could not load SSH private key '" + path +
                                         "': its permissions " + mode + " let other users read it" +
                                         chmod_hint + path + "` and try again");
    }
    // Non-regular files, the FIFO and the /dev/zero link, must give this exact message with no
    // library detail after the colon.
    if (std::string_view(c.name).starts_with("a FIFO") ||
        std::string_view(c.name).starts_with("a link")) {
      EXPECT_EQ(s.error().message(),
                "Could not load SSH private key '" + path + "': it is not a regular file");
    }
  }
  // The automatic method passes over an unprotected default key as OpenSSH does.
  TempHome home;
  home.write_known_hosts(testing::known_hosts_line(srv, srv.port, "host_ed25519.pub"));
  // The only default key is ed25519 at 0644; the expected outcome is kAutoFailed, not a permission
  // error naming this file.
  home.copy_key(srv.keys / "id_ed25519", "id_ed25519");
  std::filesystem::permissions(home.ssh_dir() / "id_ed25519",
                               P::owner_read | P::owner_write | P::group_read | P::others_read);
  metadata::SshTunnelConfig config = testing::password_config(srv);
  config.auth.value = SshAuthMethod::Auto{};
  auto s = SshSession::connect(config, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), kAutoFailed);
}

// The rows give the order: a given name that is not blank is kept verbatim, spaces included; a
// blank or absent one falls to USER, even when USER is empty, then to USERNAME; with neither set
// the result is an error.
TEST(Authentication, UserNameResolution) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> user, username;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"alice", "bob", {}, "alice"},
      {" alice ", "bob", {}, " alice "},
      {"   ", "bob", {}, "bob"},
      {std::nullopt, "", "carol", ""},
      {std::nullopt, std::nullopt, "carol", "carol"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared on every row, so no row inherits the previous one's
    // environment.
    if (c.user)
      setenv("USER", c.user->c_str(), 1);
    else
      unsetenv("USER");
    if (c.username)
      setenv("USERNAME", c.username->c_str(), 1);
    else
      unsetenv("USERNAME");
    auto r = resolve_username(c.given);
    if (c.expect) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.expect);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(),
                "No SSH username was given, and the local OS username could not be determined.");
    }
  }
}

}  // namespace
}  // namespace quorvane::ssh
