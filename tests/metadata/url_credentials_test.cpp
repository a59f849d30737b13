// A password or user name holding any reserved character of URLs, written percent-encoded or
// as typed, leaves the URL before it is stored: checked through the split, validation, the
// store's own files, the listing and redaction.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/redact.h"
#include "metadata/store.h"
#include "metadata/validation.h"
#include "support/test_env.h"

namespace quorvane::metadata {
namespace {

using T = ConnectionTarget;

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ConnectionProfile profile_with(const std::string& id, T::Variant target) {
  ConnectionProfile p;
  p.id = id;
  p.name = "p " + id;
  p.color = "#4f8a8b";
  p.target.value = std::move(target);
  return p;
}

// Every reserved character of RFC 3986 and "%", in the user name and the password.
constexpr std::string_view kReserved = ":/?#[]@!$&'()*+,;=%";

TEST(UrlCredentials, EveryReservedCharacterLeavesTheUrl) {
  quorvane::testing::TempDir dir;
  auto store = MetadataStore::connect(dir / "metadata.sqlite3");
  ASSERT_TRUE(store.has_value()) << store.error().message();

  std::vector<std::string> planted;  // every password, as typed and as written in its URL
  int n = 0;
  for (char c : kReserved) {
    for (bool encoded : {true, false}) {
      const std::string user = std::string("us") + c + "er";
      const std::string password = std::string("Pw") + c + "Secret" + std::to_string(n);
      // A URL as typed keeps "/", "?" and "#" out of the user name: nothing can read those.
      const bool raw_ambiguous = c == '/' || c == '?' || c == '#';
      const std::string user_text = encoded || raw_ambiguous || c == ':' ? encode(user) : user;
      const std::string password_text = encoded ? encode(password) : password;
      const std::string userinfo = user_text + ":" + password_text + "@";
      const std::vector<std::tuple<std::string, std::string, T::Variant>> targets = {
          {"redis", "redis://" + userinfo + "127.0.0.1:6379/0", {}},
          {"mongodb", "mongodb://" + userinfo + "127.0.0.1:27017/db", {}},
          {"clickhouse", "http://" + userinfo + "127.0.0.1:8123/", {}},
      };
      for (auto [engine, url, target] : targets) {
        SCOPED_TRACE(engine + " " + c + (encoded ? " encoded" : " as typed"));
        if (engine == "redis") target = T::Redis{url, std::nullopt};
        if (engine == "mongodb") target = T::MongoDb{url};
        if (engine == "clickhouse") target = T::ClickHouse{url, "", "default"};
        const std::string id = "p" + std::to_string(n++);
        planted.push_back(password);
        planted.push_back(password_text);
        // Redaction masks the password however it is written.
        const std::string shown = redact_secrets("could not connect to " + url);
        EXPECT_EQ(shown.find("Secret"), std::string::npos) << shown;

        CredentialSplit split = split_url_credentials(profile_with(id, target));
        const auto problems = validate_profile(split.profile);
        if (!encoded && raw_ambiguous) {
          // Cannot be read one way only: refused before anything is stored.
          ASSERT_EQ(problems.size(), 1u);
          EXPECT_NE(problems[0].find("can't be read one way only"), std::string::npos);
          continue;
        }
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_EQ(split.password, password);
        ASSERT_TRUE(store->upsert_connection_profile(split.profile).has_value());
      }
    }
  }

  auto listing = store->list_connection_profiles();
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(listing->empty());
  std::string listed;
  for (const auto& p : *listing) listed += json::to_json_text(p);

  const std::vector<std::pair<std::string, std::string>> places = {
      {"listing", listed},
      {"metadata.sqlite3", slurp(dir / "metadata.sqlite3")},
      {"metadata.sqlite3-wal", slurp(dir / "metadata.sqlite3-wal")},
      {"metadata.sqlite3-shm", slurp(dir / "metadata.sqlite3-shm")},
  };
  for (const auto& [where, text] : places) {
    for (const auto& secret : planted) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " found in " << where;
    }
    EXPECT_EQ(text.find("Secret"), std::string::npos) << where;
  }
}

}  // namespace
}  // namespace quorvane::metadata
