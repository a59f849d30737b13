// The credential-store contract, checked against both back ends: the in-memory one and the
// desktop's Secret Service (a real gnome-keyring in the private D-Bus session of
// scripts/run-tests).

#include "secrets/secret_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace quorvane {
namespace {

using secrets::SecretStore;

// Every process uses its own ids: ctest runs the cases of this binary in parallel against one
// keyring.
std::string test_id(std::string_view name) {
  return fmt::format("test-{}-{}", getpid(), name);
}

// How many items the Secret Service holds for the account (to see that a rewrite replaces).
int keyring_items(const std::string& account) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("dev.quorvane.app"));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* items =
      secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  const int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

class CredentialStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      store_ = std::make_unique<secrets::MemorySecretStore>();
      return;
    }
    QV_REQUIRE_ENV(bus, "DBUS_SESSION_BUS_ADDRESS");
    store_ = std::make_unique<secrets::SecretServiceStore>();
    auto probe = store_->get_secret(secrets::connection_password_account(test_id("probe")));
    if (!probe) {
      if (testing::running_in_ci()) FAIL() << "no Secret Service: " << probe.error().text;
      GTEST_SKIP() << "no Secret Service: " << probe.error().text;
    }
  }
  bool keyring() const { return GetParam() == "secret_service"; }
  std::unique_ptr<SecretStore> store_;
};

TEST_P(CredentialStore, Contract) {
  const auto account = secrets::connection_password_account(test_id("contract"));

  auto never = store_->get_secret(account);
  ASSERT_TRUE(never.has_value()) << never.error().text;
  EXPECT_EQ(*never, std::nullopt);

  ASSERT_TRUE(store_->set_secret(account, "first").has_value());
  ASSERT_TRUE(store_->set_secret(account, "s3cr\xC3\xA9t with spaces:@/").has_value());
  auto got = store_->get_secret(account);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "s3cr\xC3\xA9t with spaces:@/");
  if (keyring()) EXPECT_EQ(keyring_items(account), 1);

  // Accounts are independent.
  const auto other = secrets::connection_ssh_passphrase_account(test_id("contract"));
  EXPECT_EQ(store_->get_secret(other).value(), std::nullopt);

  ASSERT_TRUE(store_->delete_secret(account).has_value());
  ASSERT_TRUE(store_->delete_secret(account).has_value());
  EXPECT_EQ(store_->get_secret(account).value(), std::nullopt);
  if (keyring()) EXPECT_EQ(keyring_items(account), 0);
}

TEST_P(CredentialStore, WritersRule) {
  const auto account = secrets::ssh_host_secret_account(test_id("rule"));
  ASSERT_TRUE(secrets::apply_secret(*store_, account, "pw").has_value());
  ASSERT_TRUE(secrets::apply_secret(*store_, account, std::nullopt).has_value());
  EXPECT_EQ(store_->get_secret(account).value(), "pw");
  ASSERT_TRUE(secrets::apply_secret(*store_, account, std::string()).has_value());
  EXPECT_EQ(store_->get_secret(account).value(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Backends, CredentialStore, ::testing::Values("memory", "secret_service"),
                         [](const auto& info) { return info.param; });

TEST(CredentialStoreAccounts, Formats) {
  EXPECT_EQ(secrets::connection_password_account("p1"), "conn:p1:password");
  EXPECT_EQ(secrets::connection_ssh_passphrase_account("p1"), "conn:p1:ssh_passphrase");
  EXPECT_EQ(secrets::ssh_host_secret_account("h1"), "sshhost:h1:secret");
  EXPECT_EQ(secrets::ai_api_key_account("openai_compatible"), "ai:openai_compatible:api_key");
}

TEST(MemorySecretStore, FailureIsReportedAsSecretsError) {
  secrets::MemorySecretStore store;
  store.fail_with("keyring locked");
  auto got = store.get_secret("conn:p:password");
  ASSERT_FALSE(got.has_value());
  const AppError e = AppError::from(got.error());
  EXPECT_EQ(e.code(), ErrorCode::Secrets);
  EXPECT_EQ(e.message(), "keyring locked");
  EXPECT_FALSE(store.set_secret("a", "b").has_value());
  EXPECT_FALSE(store.delete_secret("a").has_value());
  store.fail_with(std::nullopt);
  EXPECT_TRUE(store.set_secret("a", "b").has_value());
  EXPECT_EQ(store.size(), 1u);
}

// Without a reachable Secret Service every call fails with a clear error and nothing is written
// anywhere else. Runs in a fresh child process, since the bus connection is made once.
TEST(SecretServiceStore, NoServiceFailsClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        const std::string bus = "unix:path=" + (dir / "no-bus").string();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        unsetenv("DISPLAY");
        secrets::SecretServiceStore store;
        auto got = store.get_secret("conn:p:password");
        auto set = store.set_secret("conn:p:password", "pw");
        auto del = store.delete_secret("conn:p:password");
        const bool all_fail = !got && !set && !del;
        if (all_fail) fprintf(stderr, "%s\n", got.error().text.c_str());
        std::exit(all_fail ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "no Secret Service is reachable: ");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A private session bus and a gnome-keyring on it, for a test that stops and starts the keyring.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    const std::string socket = (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) ::usleep(10'000);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    unsetenv("DISPLAY");
  }
  ~PrivateKeyring() {
    stop_keyring();
    end(bus_);
  }

  // Starts gnome-keyring with its login keyring unlocked; true once it owns the service's name.
  bool start_keyring(const std::string& extra = "") {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;  // the daemon reads its stdin to the end
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                     "--components=secrets"};
    if (!extra.empty()) args.push_back(extra);
    keyring_ = spawn(std::move(args), in[0]);
    ::close(in[0]);
    [[maybe_unused]] auto n = ::write(in[1], "qvkeyring", 9);
    ::close(in[1]);
    for (int i = 0; i < 500; ++i) {
      if (owned("org.freedesktop.secrets")) return true;
      ::usleep(10'000);
    }
    return false;
  }
  void stop_keyring() { end(keyring_); }

  // A new daemon takes the service's name over, unlocked (gnome-keyring-daemon --replace, as
  // a session does when it starts its own); true once the old one has gone and the new one
  // owns the name.
  bool replace_keyring() {
    const pid_t old = std::exchange(keyring_, -1);
    if (!start_keyring("--replace")) return false;
    bool gone = false;
    for (int i = 0; i < 500; ++i) {
      gone = gone || ::waitpid(old, nullptr, WNOHANG) == old;
      // The old one lets go of the name as it ends; the new one then takes it.
      if (gone && owned("org.freedesktop.secrets")) return true;
      ::usleep(10'000);
    }
    return false;
  }

  // What a keyring manager does to the default collection, through the Secret Service on a
  // connection of its own: "" when done, else why not.
  std::string lock_default_collection() {
    return with_default_collection([](SecretService* svc, SecretCollection* c, GError** error) {
      GList* objects = g_list_append(nullptr, c);
      secret_service_lock_sync(svc, objects, nullptr, nullptr, error);
      g_list_free(objects);
    });
  }
  std::string delete_default_collection() {
    return with_default_collection([](SecretService*, SecretCollection* c, GError** error) {
      secret_collection_delete_sync(c, nullptr, error);
    });
  }

 private:
  template <class F>
  static std::string with_default_collection(F f) {
    GError* error = nullptr;
    SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                                  nullptr, &error);
    SecretCollection* c =
        svc ? secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                               SECRET_COLLECTION_NONE, nullptr, &error)
            : nullptr;
    std::string failed;
    if (c) f(svc, c, &error);
    if (error) {
      failed = error->message;
      g_error_free(error);
    } else if (!c) {
      failed = "no default collection";
    }
    if (c) g_object_unref(c);
    if (svc) g_object_unref(svc);
    return failed;
  }

  // Its output goes to a file: a daemon that held the death test's pipe would keep the test
  // from ever seeing its end.
  pid_t spawn(std::vector<std::string> args, int stdin_fd = -1) const {
    const std::string log = (dir_ / (args[0] + ".log")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  static bool owned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has;
  }

  std::filesystem::path dir_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

// Runs `scenario` (its failure, or "") in a fresh child process with a bus of its own (the
// process's connection to the session bus is made once), on which a keyring has started.
void expect_scenario(const std::function<std::string(PrivateKeyring&)>& scenario) {
  if (!testing::env("DBUS_SESSION_BUS_ADDRESS") && !testing::running_in_ci())
    GTEST_SKIP() << "run by scripts/run-tests, where the Secret Service is installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  auto run = [&]() -> std::string {
    PrivateKeyring keyring(dir.path());
    if (!keyring.start_keyring()) return "the keyring did not start";
    return scenario(keyring);
  };
  EXPECT_EXIT(
      {
        const std::string failed = run();
        if (!failed.empty()) fprintf(stderr, "%s\n", failed.c_str());
        std::exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// What the window's main loop does between two calls: signals of the bus (a new owner of the
// service's name) are taken in.
void let_the_main_loop_run() {
  for (int i = 0; i < 30; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ::usleep(10'000);
  }
}

std::string got_text(const secrets::SecretsResult<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().text;
  return *r ? "value: " + **r : "none";
}

// The login collection locked with the service's own Lock. Asked to unlock, the service has
// no prompt to show here (no display, no prompter on this bus), so it stays locked: every call
// says so, nothing reads as missing, and nothing is changed; once the keyring is unlocked
// (started again with its password) the saved value is there as it was.
TEST(SecretServiceStore, ALockedKeyringIsSaidToBeLocked) {
  expect_scenario([](PrivateKeyring& keyring) -> std::string {
    secrets::SecretServiceStore store;
    const std::string account = secrets::connection_password_account("locked");
    if (auto r = store.set_secret(account, "v1"); !r) return r.error().text;
    if (auto failed = keyring.lock_default_collection(); !failed.empty()) return "lock: " + failed;

    const std::string locked = "error: " + std::string(secrets::kLockedText);
    if (auto got = got_text(store.get_secret(account)); got != locked) return "get: " + got;
    if (auto r = store.set_secret(account, "v2"); r || r.error().text != secrets::kLockedText)
      return "set: " + (r ? std::string("stored") : r.error().text);
    if (auto r = store.delete_secret(account); r || r.error().text != secrets::kLockedText)
      return "delete: " + (r ? std::string("deleted") : r.error().text);
    // An account with no item has nothing to unlock.
    const std::string never = secrets::connection_password_account("never");
    if (auto got = got_text(store.get_secret(never)); got != "none") return "never saved: " + got;

    keyring.stop_keyring();
    if (!keyring.start_keyring()) return "the keyring did not start again";
    if (auto got = got_text(store.get_secret(account)); got != "value: v1") return "after: " + got;
    return "";
  });
}

// A new keyring daemon replaces the running one (gnome-keyring-daemon --replace --unlock):
// the connection kept to the old one is stale (its name owner, or its session, is gone), and
// the first call on it goes through all the same. Both ways it goes stale: with the bus's
// signals taken in between (as in the window), the new daemon answers that it knows no such
// session; without, the old owner is gone.
TEST(SecretServiceStore, AReplacedKeyringWorksFromTheFirstUse) {
  expect_scenario([](PrivateKeyring& keyring) -> std::string {
    for (const bool main_loop : {true, false}) {
      const std::string name = main_loop ? "with the main loop: " : "without the main loop: ";
      secrets::SecretServiceStore store;
      const std::string account = secrets::connection_password_account("replaced");
      if (auto r = store.set_secret(account, "v1"); !r) return name + r.error().text;
      if (!keyring.replace_keyring()) return name + "the keyring was not replaced";
      if (main_loop) let_the_main_loop_run();
      if (auto got = got_text(store.get_secret(account)); got != "value: v1")
        return name + "first use: " + got;
      if (main_loop) {
        if (!keyring.replace_keyring()) return name + "the keyring was not replaced again";
        let_the_main_loop_run();
      }
      if (auto r = store.set_secret(account, "v2"); !r) return name + "set: " + r.error().text;
      if (auto got = got_text(store.get_secret(account)); got != "value: v2")
        return name + "after set: " + got;
      if (auto r = store.delete_secret(account); !r) return name + "delete: " + r.error().text;
    }
    return "";
  });
}

// The login collection deleted, as a keyring manager's "delete keyring" does: its items are
// gone, and the store says that its items may have been lost; a save, for which the service
// is asked to make a new default collection (it cannot ask for that keyring's password here),
// names the missing collection and what to do, not an unreachable service.
TEST(SecretServiceStore, ADeletedDefaultCollectionIsNamed) {
  expect_scenario([](PrivateKeyring& keyring) -> std::string {
    secrets::SecretServiceStore store;
    const std::string account = secrets::connection_password_account("deleted");
    if (auto r = store.set_secret(account, "v1"); !r) return r.error().text;
    if (auto lost = store.lost_items(); !lost || *lost)
      return "lost before: " + (lost ? **lost : lost.error().text);
    if (auto failed = keyring.delete_default_collection(); !failed.empty())
      return "delete the collection: " + failed;

    if (auto got = got_text(store.get_secret(account)); got != "none") return "get: " + got;
    auto lost = store.lost_items();
    if (!lost || *lost != std::optional<std::string>(secrets::kDefaultCollectionGone))
      return "lost: " + (!lost ? lost.error().text : lost->value_or("nothing"));
    auto saved = store.set_secret(account, "v2");
    if (saved) return "set: stored";
    const std::string head = "the desktop keyring has no default collection to save into: ";
    const std::string tail =
        ". Create a keyring and make it the default (the desktop offers to when a password is "
        "saved, or use its passwords and keys manager), then try again.";
    if (!saved.error().text.starts_with(head) || !saved.error().text.ends_with(tail))
      return "set: " + saved.error().text;
    if (auto r = store.delete_secret(account); !r) return "delete: " + r.error().text;
    return "";
  });
}

// The keyring is killed while the application runs, then started again: while it is away
// every call says what to do, and the first call once it is back works (the connection to the
// old one is not kept). Runs in a fresh child process with a bus of its own.
TEST(SecretServiceStore, FindsARestartedKeyringAgain) {
  // The first failure, or nothing; the keyring and its bus are gone by the time it is told.
  expect_scenario([](PrivateKeyring& keyring) -> std::string {
    secrets::SecretServiceStore store;
    const std::string account = secrets::connection_password_account("restart");
    if (auto r = store.set_secret(account, "v1"); !r) return r.error().text;

    keyring.stop_keyring();
    for (const auto& failure :
         {store.get_secret(account).error(), store.set_secret(account, "v2").error()}) {
      if (!failure.text.starts_with("no Secret Service is reachable: ") ||
          !failure.text.ends_with(". Start or unlock the desktop keyring (for example "
                                  "gnome-keyring), then try again.")) {
        return "while away: " + failure.text;
      }
    }

    if (!keyring.start_keyring()) return "the keyring did not start again";
    auto back = store.get_secret(account);
    if (!back) return "once back: " + back.error().text;
    if (*back != std::optional<std::string>("v1")) return "once back: another value";
    if (!store.set_secret(account, "v3") ||
        store.get_secret(account).value_or(std::nullopt) != std::optional<std::string>("v3") ||
        !store.delete_secret(account)) {
      return "once back: writing failed";
    }
    return "";
  });
}

}  // namespace
}  // namespace quorvane
