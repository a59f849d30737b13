#include "core/app_error.h"

#include <gtest/gtest.h>

#include "json/json_out.h"

namespace quorvane {
namespace {

std::string json_of(const AppError& e) {
  return json::to_json_text(e);
}

// A server's error that quotes a huge statement is cut inside its quotes; secrets are masked
// before the cut, so a cut never leaves half a password behind.
TEST(AppError, LongQuotedInputIsCut) {
  const std::string junk(5 * 1024 * 1024, 'a');
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"double quotes", "syntax error at or near \"" + junk + "\" at 1",
       "syntax error at or near \"" + std::string(200, 'a') + "\u2026\" at 1"},
      {"single quotes", "near '" + junk + "' at line 1",
       "near '" + std::string(200, 'a') + "\u2026' at line 1"},
      {"unterminated", "near '" + junk, "near '" + std::string(200, 'a') + "\u2026"},
      {"short quotes stay", "could not write '/tmp/a b': denied",
       "could not write '/tmp/a b': denied"},
      {"secret masked first", "at \"pg://u:" + junk + "@h\"", "at \"pg://***:***@h\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppError(ErrorCode::Query, c.message).message(), c.expected) << c.name;
  }
}

// Input that reaches an error without quotes (an id, a key name, a server's echo of a
// statement) is cut the same way; texts from outside are kept shorter than our own.
TEST(AppError, EveryErrorTextIsBounded) {
  const std::string a200(200, 'a');
  const std::string e = "\u2026";
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"long word", "no saved connection with id " + std::string(256 * 1024, 'a'),
       "no saved connection with id " + a200 + e},
      {"long word between words", "no such key: " + std::string(300, 'a') + " in db 0",
       "no such key: " + a200 + e + " in db 0"},
      {"word of exactly the limit", "id " + a200, "id " + a200},
      {"word already cut stays", "id " + a200 + e, "id " + a200 + e},
      {"quoted and cut stays", "near '" + a200 + e + "'", "near '" + a200 + e + "'"},
      {"many short words", std::string(3000, ' ') + "x", std::string(kMaxErrorChars, ' ') + e},
      {"unicode counted as characters", std::string("\u00e9") + std::string(250, 'b'),
       "\u00e9" + std::string(199, 'b') + e},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppError(ErrorCode::NotFound, c.message).message(), c.expected) << c.name;
  }

  EXPECT_EQ(AppError::from(StoreError{std::string(600, ' ') + "x"}).message(),
            std::string(kMaxOutsideErrorChars, ' ') + e);
}

TEST(AppError, OtherSources) {
  EXPECT_EQ(json_of(AppError::from(StoreError{"disk I/O error password=x"})),
            R"({"code":"internal","message":"disk I/O error password=***","hint":null})");
  EXPECT_EQ(json_of(AppError::from(SecretsError{"no keyring"})),
            R"({"code":"secrets","message":"no keyring","hint":null})");
  EXPECT_EQ(AppError::from(AiError::request("500 Bearer abc")).message(),
            "AI request failed: 500 Bearer ***");
  EXPECT_EQ(AppError::from(AiError::bad_response("x")).message(),
            "AI provider returned an unexpected response: x");
  EXPECT_EQ(AppError::from(AiError::missing_api_key()).message(),
            "no API key configured for this provider \u2014 add one in Settings");
  EXPECT_EQ(AppError::from(AiError::disabled()).message(),
            "AI access is turned off for this connection");
  EXPECT_EQ(AppError::unsupported("u").code(), ErrorCode::Unsupported);
  EXPECT_EQ(AppError::auth("token=abc").message(), "token=***");
}

TEST(AppError, HintIsKeptAndReplaced) {
  auto e = AppError(ErrorCode::Query, "m").with_hint("set password=abc first");
  EXPECT_EQ(json_of(e), R"({"code":"query","message":"m","hint":"set password=abc first"})");
  e = std::move(e).with_hint("second");
  EXPECT_EQ(*e.hint(), "second");
  EXPECT_EQ(e.debug(), R"(AppError { code: Query, message: "m", hint: Some("second") })");
  EXPECT_EQ(AppError(ErrorCode::NotFound, "x").debug(),
            R"(AppError { code: NotFound, message: "x", hint: None })");
}

TEST(ErrorCode, TextsInOrder) {
  const char* texts[] = {"connection",  "auth",      "query",         "timeout", "cancelled",
                         "unsupported", "not_found", "invalid_input", "secrets", "internal"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(error_code_text(static_cast<ErrorCode>(i)), texts[i]);
}

}  // namespace
}  // namespace quorvane
