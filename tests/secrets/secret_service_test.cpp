// The credential-store contract, checked against both back ends: the in-memory one and the
// desktop's Secret Service (a real gnome-keyring in the private D-Bus session of
// scripts/run-tests).

#include "secrets/secret_service.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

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

}  // namespace
}  // namespace quorvane
