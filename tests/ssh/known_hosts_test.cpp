// The known_hosts matcher, line by line (never taking a line OpenSSH's own reading, ssh-keygen
// -F, leaves), and the verdict on an offered key.

#include "ssh/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "support/test_env.h"

namespace quorvane::ssh {
namespace {

// Checks the known_hosts reader against OpenSSH's own `ssh-keygen`. One test writes a file, asks
// known_host_entries which lines match each host name, and compares the result with an expected
// set and with what `ssh-keygen -F` reports for the same file. Another test passes the entries for
// the name "h" to judge_host_key together with the offered key's base64 blob and checks each
// verdict. A third checks that read_known_hosts turns down paths that never yield data. The
// helpers run `ssh-keygen` through popen, and tests that need it skip when it isn't installed.
std::string shell(const std::string& command) {
  std::string out;
  // If popen fails, p stays null, the read loop and pclose are skipped, and an empty string comes
  // back. The command's exit status is discarded, so only its output counts.
  FILE* p = popen(command.c_str(), "r");
  std::array<char, 4096> buf{};
  while (p && fgets(buf.data(), buf.size(), p)) out += buf.data();
  if (p) pclose(p);
  return out;
}

// "type base64" of a fresh key.
std::string new_key(const std::filesystem::path& dir, const std::string& name,
                    const std::string& type = "ed25519") {
  const auto file = dir / name;
  // `-N ''` sets an empty passphrase, and `-q`, the closed stdin and the discarded stdout keep
  // ssh-keygen from prompting or printing.
  shell("ssh-keygen -q -t " + type + " -N '' -f '" + file.string() + "' </dev/null >/dev/null");
  std::ifstream in(file.string() + ".pub");
  std::string t, b;
  in >> t >> b;
  return t + " " + b;
}

// The line numbers ssh-keygen -F reports for `name`.
std::set<size_t> openssh_lines(const std::filesystem::path& file, const std::string& name) {
  std::set<size_t> lines;
  std::istringstream out(shell("ssh-keygen -F '" + name + "' -f '" + file.string() + "'"));
  std::string line;
  while (std::getline(out, line)) {
    // For each match, ssh-keygen -F prints a header "# Host NAME found: line N". `at + 13` skips
    // the 13 characters of " found: line " to reach N.
    const auto at = line.find(" found: line ");
    if (line.starts_with("# Host ") && at != std::string::npos) {
      lines.insert(std::stoul(line.substr(at + 13)));
    }
  }
  return lines;
}

std::string hashed(const std::filesystem::path& dir, const std::string& name,
                   const std::string& key) {
  // Every call rewrites the same file "to_hash", so calls must not overlap. `-H` replaces the name
  // with its hashed form in place, and the first line is read back as the finished known_hosts
  // line.
  const auto file = dir / "to_hash";
  std::ofstream(file) << name << " " << key << "\n";
  shell("ssh-keygen -q -H -f '" + file.string() + "' >/dev/null 2>&1");
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A line vouches for a name only when it names it exactly or by its hash; what takes trust
// away (negations, @revoked) reads OpenSSH's patterns. Every line taken is one OpenSSH takes too.
TEST(KnownHosts, LinesNameTheHostExactlyOrByHash) {
  // Both expected sets and the comparison with OpenSSH depend on the real tool, so the test skips
  // rather than fails without it.
  if (shell("command -v ssh-keygen").empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  quorvane::testing::TempDir dir;
  const std::string k1 = new_key(dir.path(), "k1");
  const std::string k2 = new_key(dir.path(), "k2");
  const std::string text =
      "# a comment\n"  // 1
      "h1 " +
      k1 + "\n" +                                            // 2
      "!h2,h2 " + k1 + "\n" +                                // 3
      "h*,!h3x " + k2 + "\n" +                               // 4
      "@revoked h?r* " + k2 + "\n" +                         // 5
      "garbage\n" +                                          // 6
      "h4 ssh-ed25519 AAAA%%%\n" +                           // 7
      "  h5\t" + k1 + "\n" +                                 // 8
      "@cert-authority *.example " + k1 + "\n" +             // 9
      "@bogus h6 " + k1 + "\n" +                             // 10
      "[h7]:2222 " + k1 + "\n" +                             // 11
      "[h8]:* " + k1 + "\n" +                                // 12
      "H9,h?0 " + k1 + "\n" +                                // 13
      hashed(dir.path(), "[h11]:2200", k1) + "\n" +          // 14
      "|1|bad|hash " + k1 + "\n" +                           // 15
      "h12 ssh-rsa " + k1.substr(k1.find(' ') + 1) + "\n" +  // 16
      "!h1*,h13,h14 " + k1 + "\n" +                          // 17
      "* " + k1 + "\n" +                                     // 18
      "[127.0.0.?]:2222 " + k1 + "\n" +                      // 19
      "\n";                                                  // 20
  const auto file = dir / "known_hosts";
  std::ofstream(file) << text;
  struct Case {
    std::string name;
    std::set<size_t> lines;
  };
  const std::vector<Case> cases = {
      {"h1", {2}},
      {"h2", {}},  // negated on its own line
      {"h3x", {}},
      {"hzz", {}},  // "h*" and "*" are no names
      {"h4", {7}},
      {"h5", {8}},
      {"[h7]:2222", {11}},
      {"[h8]:2222", {}},
      {"[h8]:22", {}},
      {"h9", {13}},  // case aside
      {"h10", {}},   // "h?0" is no name
      {"x.example", {}},
      {"[h11]:2200", {14}},
      {"[h11]:2201", {}},
      {"h12", {16}},
      {"h13", {}},  // "!h1*" excludes the line
      {"[127.0.0.1]:2222", {}},
      {"hxrz", {5}},  // the revoked line's pattern
      {"h2r", {5}},
      {"other", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<size_t> ours;
    for (const auto& e : known_host_entries(text, c.name)) ours.insert(e.line);
    EXPECT_EQ(ours, c.lines);
    const auto openssh = openssh_lines(file, c.name);
    // The check runs only one way: every line we take must be one OpenSSH takes, but OpenSSH may
    // take more, such as wildcard lines.
    for (size_t line : ours) EXPECT_TRUE(openssh.contains(line)) << "line " << line;
  }
  // The lines no reader can use are named; the good ones around them are not.
  std::vector<std::string> warnings;
  // The warnings come back in file order, each carrying its 1-based line number. Blank, comment
  // and well-formed lines produce none.
  auto entries = known_host_entries(text, "h4", &warnings);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "line 6: no host key", "line 7: a host key that cannot be read",
                "line 10: unknown marker", "line 15: a hashed host name that cannot be read"}));
}

// Each case looks up the name "h" and judges `blob`, the base64 field of `offered` without its
// type. A recorded line for h carrying it gives Trusted. Other keys for h only give Changed. A
// matching @revoked line carrying it gives Revoked. No line naming h exactly or by hash gives
// Unknown. For example, "@revoked *,!h" excludes h, so the earlier recording stands as Trusted.
TEST(KnownHosts, Verdicts) {
  if (shell("command -v ssh-keygen").empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  quorvane::testing::TempDir dir;
  const std::string offered = new_key(dir.path(), "host");
  const std::string other = new_key(dir.path(), "other");
  const std::string rsa = new_key(dir.path(), "rsa", "rsa");
  // Everything after the first space, which is the base64 key alone.
  const std::string blob = offered.substr(offered.find(' ') + 1);
  struct Case {
    const char* name;
    std::string file;
    HostKeyVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"recorded", "h " + offered + "\n", HostKeyVerdict::Trusted},
      {"nothing for the name", "x " + offered + "\n", HostKeyVerdict::Unknown},
      {"another key", "h " + other + "\n", HostKeyVerdict::Changed},
      {"another key of another type", "h " + rsa + "\n", HostKeyVerdict::Changed},
      {"either of two keys", "h " + other + "\nh " + offered + "\n", HostKeyVerdict::Trusted},
      {"revoked wins over a recording", "h " + offered + "\n@revoked * " + offered + "\n",
       HostKeyVerdict::Revoked},
      {"revoked elsewhere only", "@revoked other " + offered + "\nh " + offered + "\n",
       HostKeyVerdict::Trusted},
      {"another key revoked", "h " + offered + "\n@revoked * " + other + "\n",
       HostKeyVerdict::Trusted},
      {"a certificate authority is no host key", "@cert-authority * " + offered + "\n",
       HostKeyVerdict::Unknown},
      {"an unreadable line hides nothing", "h ssh-ed25519 AAAA%%%\nh " + offered + "\n",
       HostKeyVerdict::Trusted},
      {"an unreadable line alone", "h ssh-ed25519 AAAA%%%\n", HostKeyVerdict::Unknown},
      {"negated on the same line", "!h,h " + offered + "\n", HostKeyVerdict::Unknown},
      {"negated by a pattern", "!?,h " + offered + "\n", HostKeyVerdict::Unknown},
      {"a wildcard for every host", "* " + offered + "\n", HostKeyVerdict::Unknown},
      {"a question mark", "? " + offered + "\n", HostKeyVerdict::Unknown},
      {"a wildcard beside another key", "* " + offered + "\nh " + other + "\n",
       HostKeyVerdict::Changed},
      {"a hashed name", hashed(dir.path(), "h", offered) + "\n", HostKeyVerdict::Trusted},
      {"a hashed name among others", "x," + hashed(dir.path(), "h", offered) + "\n",
       HostKeyVerdict::Trusted},
      {"a hashed other name", hashed(dir.path(), "x", offered) + "\n", HostKeyVerdict::Unknown},
      {"revoked by a pattern", "h " + offered + "\n@revoked ? " + offered + "\n",
       HostKeyVerdict::Revoked},
      {"revoked, then negated", "h " + offered + "\n@revoked *,!h " + offered + "\n",
       HostKeyVerdict::Trusted},
      {"fields split at runs of blanks", " \th \t " + offered + "  # comment\n",
       HostKeyVerdict::Trusted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_host_key(known_host_entries(c.file, "h"), blob), c.verdict) << c.name;
  }
}

// A FIFO with no writer blocks on open, the symlink to /dev/zero never reaches an end, and a
// directory can't be read as a file. Each must come back as an error whose message contains the
// path, not as a hang.
TEST(KnownHosts, FilesThatNeverDeliver) {
  quorvane::testing::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir / "zero";
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const auto& path : {fifo, zero, dir.path()}) {
    auto r = read_known_hosts(path, "h");
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_NE(r.error().find(path.string()), std::string::npos) << r.error();
  }
  // A missing file is not an error: it gives a successful, empty list of entries.
  auto missing = read_known_hosts(dir / "missing", "h");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace quorvane::ssh
