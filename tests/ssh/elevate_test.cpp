// The remote command lines of the relay and the known-hosts helpers: pure functions.

#include "ssh/elevate.h"

#include <gtest/gtest.h>

#include "ssh/known_hosts.h"
#include "text/base64.h"

namespace quorvane::ssh {
namespace {

// Checks the pure string builders behind remote elevation and relaying: OS user name validation,
// the root-or-sudo wrapper, socat address quoting, and the known_hosts name, base64 and host-key
// algorithm helpers. Each test feeds fixed inputs and compares exact output, or the error code and
// message.
TEST(Elevate, UserNames) {
  struct Case {
    std::string user;
    bool valid;
  };
  // From the rows: a name starts with a letter or underscore, continues with letters, digits, '.',
  // '-' or '_', may end in one '$' but not hold it elsewhere or consist of it alone, and has at
  // most 32 characters.
  const std::vector<Case> cases = {
      {"postgres", true},
      {"_svc", true},
      {"a.b-c_1", true},
      {"machine$", true},
      {"", false},
      {"-cecho", false},
      {"#0", false},
      {"1user", false},
      {"a b", false},
      {"a;b", false},
      {"a$b", false},
      {std::string(33, 'a'), false},
      {std::string(32, 'a'), true},
      {"a\nb", false},
      {"$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = validate_os_user(c.user);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
      EXPECT_EQ(r.error().message(), "'" + c.user + "' isn't a valid OS user name.");
    }
  }
}

TEST(Elevate, WrapperText) {
  auto w = elevate_command("postgres", "command -v socat || :");
  ASSERT_TRUE(w.has_value());
  // As uid 0 the command runs through su with /bin/sh; otherwise through sudo -n, which fails
  // instead of prompting. In both branches the command sits in single quotes.
  EXPECT_EQ(*w,
            "if [ \"$(id -u)\" = 0 ]; then su -s /bin/sh -c 'command -v socat || :' -- postgres; "
            "else sudo -n -u postgres -- /bin/sh -c 'command -v socat || :'; fi");
  auto nul = elevate_command("postgres", std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "A NUL byte isn't valid in an OS username or file path.");
  // The user check runs here too, so a name that would read as an su option is refused with the
  // user-name message.
  auto bad = elevate_command("-cecho INJECTED", "true");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "'-cecho INJECTED' isn't a valid OS user name.");
}

TEST(Elevate, RelayCommand) {
  struct Case {
    std::string path;
    std::string expect;  // empty: an error
  };
  // From the rows: ',', ':', '!' and '\\' are backslash-escaped for socat's address syntax, then
  // the address is single-quoted for the shell when it needs quoting, with ' written as '\''; a
  // plain path stays bare. Tab and DEL are refused.
  const std::vector<Case> cases = {
      {"/run/postgresql/.s.PGSQL.5432",
       "/usr/bin/socat STDIO UNIX-CONNECT:/run/postgresql/.s.PGSQL.5432"},
      {"/tmp/with space", "/usr/bin/socat STDIO 'UNIX-CONNECT:/tmp/with space'"},
      {"/tmp/a,fork", "/usr/bin/socat STDIO 'UNIX-CONNECT:/tmp/a\\,fork'"},
      {"/tmp/a:b!c\\d", "/usr/bin/socat STDIO 'UNIX-CONNECT:/tmp/a\\:b\\!c\\\\d'"},
      {"/tmp/it's", "/usr/bin/socat STDIO 'UNIX-CONNECT:/tmp/it'\\''s'"},
      {"/tmp/a\tb", ""},
      {"/tmp/a\x7f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = relay_command("/usr/bin/socat", c.path);
    if (c.expect.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "A Unix socket path can't contain control characters.");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.expect);
    }
  }
  // A NUL in the socat path reports Internal, not the InvalidInput of the path checks above.
  auto socat_nul = relay_command(std::string("/usr/bin/so\0cat", 15), "/tmp/x");
  ASSERT_FALSE(socat_nul.has_value());
  EXPECT_EQ(socat_nul.error().code(), ErrorCode::Internal);
}

TEST(KnownHosts, Helpers) {
  // Port 22 gives the bare name, other ports the bracketed form; the host is lowercased, as the
  // DB.Example line shows.
  EXPECT_EQ(known_hosts_name("db.example", 22), "db.example");
  EXPECT_EQ(known_hosts_name("db.example", 2222), "[db.example]:2222");
  EXPECT_EQ(text::base64_decode("aGVsbG8="), "hello");
  // Decoding accepts input without padding; a character outside the alphabet, such as '!', yields
  // no value.
  EXPECT_EQ(text::base64_decode("aGVsbG8"), "hello");
  EXPECT_FALSE(text::base64_decode("aGV!bG8=").has_value());
  EXPECT_EQ(text::base64_encode("hello", text::Base64Padding::Unpadded), "aGVsbG8");
  EXPECT_EQ(preferred_host_key_algorithms({}), "");
  EXPECT_EQ(known_hosts_name("DB.Example", 2222), "[db.example]:2222");
  const KnownHostEntry rsa{1, HostKeyMarker::None, "ssh-rsa", "AAAA", true};
  // With an RSA key recorded, the RSA signature algorithms lead and the other types follow in a
  // fixed order; an empty list gives an empty string.
  EXPECT_EQ(preferred_host_key_algorithms({rsa}),
            "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
            "ecdsa-sha2-nistp256");
  // A type whose only key is revoked is not preferred.
  KnownHostEntry revoked = rsa;
  revoked.marker = HostKeyMarker::Revoked;
  EXPECT_EQ(preferred_host_key_algorithms({rsa, revoked}), "");
}

}  // namespace
}  // namespace quorvane::ssh
