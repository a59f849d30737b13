#pragma once
// The text of one answer, written in the memory it is delivered from: first the rows of a
// result, as they arrive from the server (PackedRows writes them here), then the rest of the
// answer around them (frame). A result of hundreds of megabytes is so written once, while it is
// read, instead of being held as cells, then written whole into a string, then copied to where
// it goes.
//
// The memory is one mapping that grows by remapping its pages, never by copying them; the rows
// begin after room kept for the answer's head, which costs nothing until it is written. Private
// memory is this process's own; Shared memory is an anonymous shared-memory file whose
// descriptor another process (the window's page) reads the answer from.
//
// Thread-compatible: written by one thread at a time (a run's work, then the command that
// answers with it).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvane::json {

class AnswerBuffer {
 public:
  enum class Kind { Private, Shared };

  // std::bad_alloc when no memory (or, for Shared, no file) can be had.
  explicit AnswerBuffer(Kind kind);
  ~AnswerBuffer();
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;

  Kind kind() const { return kind_; }

  // Drops the rows written so far and the frame: a later statement's rows replace an earlier
  // one's. The new generation, by which a writer knows the rows are still its own.
  uint64_t restart();
  uint64_t generation() const { return generation_; }

  // Room for `n` more bytes after the rows: where they go, valid until the next room(),
  // restart() or frame(). std::bad_alloc when the mapping cannot grow.
  char* room(size_t n) {
    if (static_cast<size_t>(limit_ - end_) < n) grow(n);
    return end_;
  }
  // The rows now end at `to` (a cursor from room(), moved past what was written there).
  void advance(char* to) { end_ = to; }
  std::string_view rows() const {
    return {base_ + kHeadRoom, static_cast<size_t>(end_ - base_ - kHeadRoom)};
  }

  // The rows end a row here (after its "]"). row_ends() are those ends, counted from the rows'
  // start, so that a reader can find the rows without reading through them: all of them, in
  // order, or none (beyond 4 GiB of rows). set_row_ends replaces them (rows rewritten in place).
  void end_row() {
    const auto at = static_cast<size_t>(end_ - base_) - kHeadRoom;
    if (ends_known_ && at <= UINT32_MAX) {
      row_ends_.push_back(static_cast<uint32_t>(at));
    } else {
      forget_row_ends();
    }
  }
  void set_row_ends(const std::vector<size_t>& ends);
  const std::vector<uint32_t>& row_ends() const { return row_ends_; }

  // Writes `head` before the rows and `tail` after them; text() is then the whole answer, whose
  // rows begin at rows_offset().
  void frame(std::string_view head, std::string_view tail);
  std::string_view text() const {
    return {base_ + start_, static_cast<size_t>(end_ - base_) - start_};
  }
  size_t rows_offset() const { return rows_offset_; }

  // Shared: the file, and where in it the answer begins (its length is text().size()). A
  // framed answer's file ends with the answer.
  int fd() const { return fd_; }
  size_t offset() const { return start_; }

 private:
  // Room before the rows for the answer's head (envelope and columns); a longer head moves the
  // rows.
  static constexpr size_t kHeadRoom = size_t{1} << 20;

  void grow(size_t n);
  void resize(size_t capacity);
  void forget_row_ends();

  Kind kind_;
  int fd_ = -1;
  char* base_ = nullptr;
  size_t capacity_ = 0;
  char* end_ = nullptr;
  char* limit_ = nullptr;
  size_t start_ = kHeadRoom;
  size_t rows_offset_ = 0;
  uint64_t generation_ = 0;
  bool framed_ = false;
  std::vector<uint32_t> row_ends_;
  bool ends_known_ = true;
};

}  // namespace quorvane::json
