#pragma once
// Servers of a test's own, for what the shared servers of scripts/test-services must not see:
// settings made at server level, and a stop and a restart under a connected profile. Each
// instance runs on a free loopback port that it keeps across restarts, in a data directory
// copied from a template that the first test on this machine makes (under a file lock, so
// parallel test processes make it once). Needs root, as scripts/test-services does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/test_env.h"

namespace quorvane::testing {

// Sockets of this process connected to `port` on loopback that the peer has closed and this
// side has not (CLOSE-WAIT): what a pool that keeps dead connections leaves behind.
inline size_t close_wait_sockets_to(uint16_t port) {
  std::set<std::string> mine;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (t.starts_with("socket:[")) mine.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "08" || !mine.contains(inode)) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

// Waits (up to a generous bound) until `done` holds; whether it did.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Makes `dir` once per machine with `make` (a shell command that fills "$T"), under a lock.
inline bool template_dir(const std::filesystem::path& dir, const std::string& make) {
  namespace fs = std::filesystem;
  const std::string lock_path = dir.string() + ".lock";
  const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return false;
  bool ok = fs::exists(dir / ".complete");
  if (!ok) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ok = shell(fmt::format("T='{}'; {}", dir.string(), make)) &&
         std::ofstream(dir / ".complete").good();
  }
  ::close(lock);
  return ok;
}

// PostgreSQL 15 with the superuser qvadmin (password qvpass), TCP on 127.0.0.1 only.
class PrivatePostgres {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
  static constexpr const char* kUser = "qvadmin";
  static constexpr const char* kPassword = "qvpass";

  // `settings`: extra "-c name=value" options of the server, e.g. a default made at server
  // level.
  explicit PrivatePostgres(std::string settings = "") : settings_(std::move(settings)) {
    namespace fs = std::filesystem;
    const fs::path tmpl = fs::temp_directory_path() / "quorvane-private-pg15";
    const std::string make = fmt::format(
        "echo {2} > \"$T/pw\" && chown postgres \"$T/pw\" && mkdir \"$T/data\" && "
        "chown postgres \"$T/data\" && runuser -u postgres -- {0}/initdb -D \"$T/data\" -U {1} "
        "--pwfile=\"$T/pw\" --auth-local=trust --auth-host=scram-sha-256 -E UTF8 "
        "--locale=C.UTF-8 -N >\"$T/initdb.log\" 2>&1",
        kBin, kUser, kPassword);
    if (!template_dir(tmpl, make)) return;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    ok_ = shell(fmt::format("cp -a '{}/data' '{}/data' && chown postgres '{}'", tmpl.string(),
                            dir_.path().string(), dir_.path().string()));
    port_ = free_loopback_port();
  }
  ~PrivatePostgres() {
    if (ok_) stop();
  }
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  bool start() {
    return ok_ &&
           shell(fmt::format("runuser -u postgres -- {0}/pg_ctl -D '{1}/data' -l '{1}/pg.log' -w "
                             "-t 60 -o \"-p {2} -k '{1}' -c listen_addresses=127.0.0.1 -c "
                             "fsync=off {3}\" start >/dev/null",
                             kBin, dir_.path().string(), port_, settings_));
  }
  // A fast shutdown: the server ends every session ("terminating connection due to
  // administrator command") and stops listening.
  bool stop() {
    return shell(
        fmt::format("runuser -u postgres -- {}/pg_ctl -D '{}/data' -m fast -w stop "
                    ">/dev/null 2>&1",
                    kBin, dir_.path().string()));
  }

 private:
  std::string settings_;
  TempDir dir_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// MariaDB with the users qvroot (every privilege) and qvplain (every privilege on the database
// qvtest only, so init_connect runs for it), both with the password qvpass, TCP on 127.0.0.1.
class PrivateMariadb {
 public:
  static constexpr const char* kPassword = "qvpass";

  PrivateMariadb() {
    namespace fs = std::filesystem;
    const fs::path tmpl = fs::temp_directory_path() / "quorvane-private-mariadb";
    const std::string make = fmt::format(
        "mariadb-install-db --no-defaults --datadir=\"$T/data\" --user=root "
        "--auth-root-authentication-method=normal --skip-test-db {0} >\"$T/install.log\" 2>&1 && "
        "(/usr/sbin/mariadbd --no-defaults --datadir=\"$T/data\" --user=root --skip-networking "
        "--socket=\"$T/s.sock\" --pid-file=\"$T/p.pid\" --skip-log-bin {0} >\"$T/boot.log\" 2>&1 "
        "&) && for i in $(seq 300); do mariadb-admin --no-defaults -S \"$T/s.sock\" -uroot ping "
        ">/dev/null 2>&1 && break; sleep 0.05; done && mariadb --no-defaults -S \"$T/s.sock\" "
        "-uroot -e \"CREATE DATABASE qvtest; "
        "CREATE USER 'qvroot'@'127.0.0.1' IDENTIFIED BY '{1}'; "
        "GRANT ALL ON *.* TO 'qvroot'@'127.0.0.1' WITH GRANT OPTION; "
        "CREATE USER 'qvplain'@'127.0.0.1' IDENTIFIED BY '{1}'; "
        "GRANT ALL ON qvtest.* TO 'qvplain'@'127.0.0.1';\" && "
        "mariadb-admin --no-defaults -S \"$T/s.sock\" -uroot shutdown",
        kSmall, kPassword);
    if (!template_dir(tmpl, make)) return;
    ok_ = shell(fmt::format("cp -a '{}/data' '{}/data'", tmpl.string(), dir_.path().string()));
    port_ = free_loopback_port();
  }
  ~PrivateMariadb() {
    if (ok_) stop();
  }
  PrivateMariadb(const PrivateMariadb&) = delete;
  PrivateMariadb& operator=(const PrivateMariadb&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

  // `options`: extra server options, e.g. "--sql-mode=ANSI".
  bool start(const std::string& options = "") {
    if (!ok_) return false;
    const std::string d = dir_.path().string();
    return shell(fmt::format(
        "(/usr/sbin/mariadbd --no-defaults --datadir='{0}/data' --user=root "
        "--bind-address=127.0.0.1 --port={1} --skip-networking=0 --skip-name-resolve "
        "--socket='{0}/s.sock' --pid-file='{0}/p.pid' --log-error='{0}/err.log' --skip-log-bin "
        "{2} {3} >'{0}/stdout.log' 2>&1 &) && for i in $(seq 600); do mariadb-admin "
        "--no-defaults -S '{0}/s.sock' -uroot ping >/dev/null 2>&1 && exit 0; sleep 0.05; "
        "done; exit 1",
        d, port_, kSmall, options));
  }
  // A normal shutdown: running statements are killed, every session closed.
  bool stop() {
    const std::string d = dir_.path().string();
    return shell(
        fmt::format("pid=$(cat '{0}/p.pid' 2>/dev/null) || exit 0; mariadb-admin --no-defaults "
                    "-S '{0}/s.sock' -uroot shutdown >/dev/null 2>&1 || kill $pid; while kill -0 "
                    "$pid 2>/dev/null; do sleep 0.05; done",
                    d));
  }

 private:
  static constexpr const char* kSmall = "--innodb-buffer-pool-size=16M --innodb-log-file-size=4M";
  TempDir dir_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

}  // namespace quorvane::testing
