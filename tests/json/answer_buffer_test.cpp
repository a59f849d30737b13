#include "json/answer_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "json/json_out.h"

namespace quorvane::json {
namespace {

void append(AnswerBuffer& b, std::string_view s) {
  char* p = b.room(s.size());
  std::memcpy(p, s.data(), s.size());
  b.advance(p + s.size());
}

// What a reader of the file sees: `size` bytes from `offset`.
std::string file_text(const AnswerBuffer& b) {
  std::string out(b.text().size(), '\0');
  const ssize_t n = ::pread(b.fd(), out.data(), out.size(), static_cast<off_t>(b.offset()));
  EXPECT_EQ(n, static_cast<ssize_t>(out.size()));
  char past;
  EXPECT_EQ(::pread(b.fd(), &past, 1, static_cast<off_t>(b.offset() + out.size())), 0)
      << "the file ends with the answer";
  return out;
}

// Rows written in pieces across many growths, framed by a short and by a long head: the
// answer is head, rows, tail, in both kinds of memory; restarting drops the rows.
TEST(AnswerBuffer, RowsFramedWhereTheyLie) {
  for (const auto kind : {AnswerBuffer::Kind::Private, AnswerBuffer::Kind::Shared}) {
    for (const size_t head_size : {size_t{0}, size_t{20}, size_t{3} << 20}) {
      AnswerBuffer b(kind);
      append(b, "stale rows");
      const uint64_t first = b.generation();
      EXPECT_GT(b.restart(), first);
      std::string rows;
      for (int i = 0; i < 300000; ++i) {
        const std::string piece = "[" + std::to_string(i) + "],";
        append(b, piece);
        rows += piece;
      }
      ASSERT_EQ(b.rows(), rows);
      const std::string head(head_size, 'h');
      b.frame(head, "]}");
      EXPECT_EQ(b.text(), head + rows + "]}");
      if (kind == AnswerBuffer::Kind::Shared) {
        EXPECT_EQ(file_text(b), head + rows + "]}");
      } else {
        EXPECT_EQ(b.fd(), -1);
      }
      b.restart();
      EXPECT_EQ(b.rows(), "");
      append(b, "[1]");
      b.frame("{", "}");
      EXPECT_EQ(b.text(), "{[1]}");
      if (kind == AnswerBuffer::Kind::Shared) {
        EXPECT_EQ(file_text(b), "{[1]}");
      }
    }
  }
}

// The rows' ends as marked, counted from the rows' start wherever the head puts them; restarting
// drops them, and rows rewritten in place give theirs anew.
TEST(AnswerBuffer, RowEndsCountedFromTheRows) {
  AnswerBuffer b(AnswerBuffer::Kind::Private);
  std::vector<uint32_t> expected;
  for (int i = 0; i < 1000; ++i) {
    append(b, (i ? ",[" : "[") + std::to_string(i) + "]");
    b.end_row();
    expected.push_back(static_cast<uint32_t>(b.rows().size()));
  }
  EXPECT_EQ(b.row_ends(), expected);
  b.frame(std::string(size_t{3} << 20, 'h'), "]");
  EXPECT_EQ(b.rows_offset(), size_t{3} << 20);
  EXPECT_EQ(b.row_ends(), expected);
  EXPECT_EQ(b.text().substr(b.rows_offset() + expected[0] - 3, 4), "[0],");
  b.restart();
  EXPECT_TRUE(b.row_ends().empty());
  b.set_row_ends({4, 9});
  EXPECT_EQ(b.row_ends(), (std::vector<uint32_t>{4, 9}));
  b.set_row_ends({4, size_t{1} << 33});
  EXPECT_TRUE(b.row_ends().empty()) << "ends beyond 4 GiB are not given";
}

// A writer that may splice marks large rows and copies small ones; any other copies both.
TEST(AnswerBuffer, SplicedOnlyWhereAllowedAndLarge) {
  auto small = std::make_shared<AnswerBuffer>(AnswerBuffer::Kind::Private);
  append(*small, "[1]");
  auto large = std::make_shared<AnswerBuffer>(AnswerBuffer::Kind::Private);
  append(*large, std::string(100 << 10, 'x'));
  for (const bool allowed : {false, true}) {
    for (const auto& b : {small, large}) {
      JsonOut out;
      if (allowed) out.allow_splice();
      out.begin_array();
      out.splice(b);
      out.end_array();
      auto splice = out.take_splice();
      if (allowed && b == large) {
        ASSERT_TRUE(splice);
        EXPECT_EQ(splice->at, 1u);
        EXPECT_EQ(out.text(), "[]");
      } else {
        EXPECT_FALSE(splice);
        EXPECT_EQ(out.text(), "[" + std::string(b->rows()) + "]");
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::json
