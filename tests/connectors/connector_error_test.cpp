// A connector's error and the user's error it becomes.
#include "connectors/connector_error.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "json/json_out.h"

namespace quorvane::connectors {
namespace {

// Renders an AppError through the JSON writer so each case can be compared as whole text,
// including the hint field that comes out as null.
std::string json_of(const AppError& e) {
  return json::to_json_text(e);
}

TEST(ConnectorError, DisplayTexts) {
  // Each pair is an error and its display text: every kind except query adds its own prefix, while
  // query shows the server's text as it is and, as the URL case shows, display masks nothing.
  // after_statements_took_effect(n) appends a suffix, "statement 1" when n is 1 and "statements 1
  // to n" otherwise, and unconfirmed() swaps the cancel text for one saying the outcome is not
  // known.
  const std::pair<ConnectorError, std::string> cases[] = {
      {ConnectorError::connection("connection refused"), "could not connect: connection refused"},
      {ConnectorError::auth("bad"), "authentication failed: bad"},
      {ConnectorError::query("syntax error"), "syntax error"},
      {ConnectorError::timeout(30000), "operation timed out after 30000ms"},
      {ConnectorError::cancelled(), "operation was cancelled"},
      {ConnectorError::unsupported("x"), "not supported for this engine: x"},
      {ConnectorError::not_found("t"), "not found: t"},
      {ConnectorError::invalid_input("y"), "invalid input: y"},
      {ConnectorError::internal("z"), "internal error: z"},
      {ConnectorError::query("at pg://u:p@h"), "at pg://u:p@h"},  // not redacted here
      // A run of several statements stopped after some of them had taken effect.
      {ConnectorError::cancelled().after_statements_took_effect(1),
       "operation was cancelled; statement 1 had taken effect"},
      {ConnectorError::timeout(200).after_statements_took_effect(3),
       "operation timed out after 200ms; statements 1 to 3 had taken effect"},
      {ConnectorError::cancelled().unconfirmed().after_statements_took_effect(2),
       "the cancel was sent, but whether the statement took effect is not known; statements 1 "
       "to 2 had taken effect"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  // Only a plain cancel counts as cancelled without effect; an unconfirmed cancel, a cancel after
  // a statement took effect, and a timeout all report false.
  EXPECT_TRUE(ConnectorError::cancelled().cancelled_without_effect());
  EXPECT_FALSE(ConnectorError::cancelled().unconfirmed().cancelled_without_effect());
  EXPECT_FALSE(
      ConnectorError::cancelled().after_statements_took_effect(1).cancelled_without_effect());
  EXPECT_FALSE(ConnectorError::timeout(1).cancelled_without_effect());
}

TEST(AppError, FromConnectorError) {
  struct Case {
    ConnectorError from;
    std::string json;
  };
  // AppError::from gives each kind its own code; the message is the bare detail without display's
  // prefix, except for timeout and cancelled, which carry the full display text and its suffix.
  // Unlike display, a query's credentials in a URL become asterisks, and an empty detail stays
  // empty.
  const Case cases[] = {
      {ConnectorError::connection("connection refused"),
       R"({"code":"connection","message":"connection refused","hint":null})"},
      {ConnectorError::auth("denied"), R"({"code":"auth","message":"denied","hint":null})"},
      {ConnectorError::query("see mysql://root:pw@h/db"),
       R"({"code":"query","message":"see mysql://***:***@h/db","hint":null})"},
      {ConnectorError::timeout(30000),
       R"({"code":"timeout","message":"operation timed out after 30000ms","hint":null})"},
      {ConnectorError::cancelled(),
       R"({"code":"cancelled","message":"operation was cancelled","hint":null})"},
      {ConnectorError::cancelled().after_statements_took_effect(1),
       R"({"code":"cancelled","message":"operation was cancelled; statement 1 had taken effect","hint":null})"},
      {ConnectorError::unsupported("u"), R"({"code":"unsupported","message":"u","hint":null})"},
      {ConnectorError::not_found("n"), R"({"code":"not_found","message":"n","hint":null})"},
      {ConnectorError::invalid_input("i"), R"({"code":"invalid_input","message":"i","hint":null})"},
      {ConnectorError::internal(""), R"({"code":"internal","message":"","hint":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(AppError::from(c.from)), c.json);
}

// A server's text that echoes a statement is kept shorter than our own texts, its secrets
// masked before the cut.
TEST(AppError, FromConnectorErrorIsBounded) {
  const std::string e = "\u2026";
  std::string statement;
  // 10000 copies of a 6-character fragment make 60000 characters, far past the limit.
  for (int i = 0; i < 10000; ++i) statement += "x = 1 ";
  const std::string echo = "Syntax error: failed at position 8: " + statement;
  const auto from_server = AppError::from(ConnectorError::query(echo)).message();
  // The kept part counts the server's prefix too: the first kMaxOutsideErrorChars characters of
  // the whole echo, then the ellipsis.
  EXPECT_EQ(from_server, echo.substr(0, kMaxOutsideErrorChars) + e);
  // A secret in a server's text is masked before the cut can leave part of it behind.
  const auto masked =
      AppError::from(
          ConnectorError::query(std::string(kMaxOutsideErrorChars - 12, ' ') + "password=hunter2"))
          .message();
  // No trace of the secret is left, so masking runs before truncation.
  EXPECT_EQ(masked.find("hun"), std::string::npos) << masked;
}

}  // namespace
}  // namespace quorvane::connectors
