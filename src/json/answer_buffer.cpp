/*
 * Keeps one answer in a single mapping that grows by remapping, so written bytes are never copied
 * by the writer. The constructor maps head room plus one step, room() calls grow() when the rest
 * is short, and resize() recomputes every pointer from the byte count kept before the remap. For
 * Shared, the file is sized before it is mapped; frame() cuts it back to the answer's end, and
 * restart() sizes it up again before new rows are written.
 */
#include "json/answer_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorvane::json {

namespace {

// The growth step, 2 MiB; every capacity after the first is a multiple of it.
constexpr size_t kStep = size_t{2} << 20;

// Rounds up to the next step: 3 MiB + 1 byte gives 4 MiB, exactly 4 MiB stays 4 MiB.
size_t round_up(size_t n) {
  return (n + kStep - 1) / kStep * kStep;
}

}  // namespace

AnswerBuffer::AnswerBuffer(Kind kind) : kind_(kind) {
  if (kind == Kind::Shared) {
    fd_ = memfd_create("quorvane-answer", MFD_CLOEXEC);
    if (fd_ < 0) throw std::bad_alloc();
  }
  // A throwing constructor runs no destructor, so the descriptor opened above must be closed here;
  // the first capacity is 1 MiB + 2 MiB.
  try {
    resize(kHeadRoom + kStep);
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    throw;
  }
}

AnswerBuffer::~AnswerBuffer() {
  if (base_) ::munmap(base_, capacity_);
  if (fd_ >= 0) ::close(fd_);
}

void AnswerBuffer::resize(size_t capacity) {
  // The file first: the mapping's pages past its end would not be there to write.
  if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(capacity)) != 0) throw std::bad_alloc();
  // Before the first mapping the rows start empty right after the head room; afterwards the
  // written length is kept as a count, because a moved mapping leaves the old pointers dangling.
  const size_t used = base_ ? static_cast<size_t>(end_ - base_) : kHeadRoom;
  void* p = base_      ? ::mremap(base_, capacity_, capacity, MREMAP_MAYMOVE)
            : fd_ >= 0 ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0)
                       : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<char*>(p);
  capacity_ = capacity;
  end_ = base_ + used;
  limit_ = base_ + capacity_;
}

void AnswerBuffer::grow(size_t n) {
  const size_t used = static_cast<size_t>(end_ - base_);
  // At least doubles: capacity 4 MiB with 3.5 MiB used and n = 1 MiB asks max(8, 4.5) = 8 MiB.
  resize(round_up(std::max(capacity_ * 2, used + n)));
}

uint64_t AnswerBuffer::restart() {
  // A framed answer's file was cut to its end: the mapping is whole again first.
  if (fd_ >= 0 && framed_ && ::ftruncate(fd_, static_cast<off_t>(capacity_)) != 0)
    throw std::bad_alloc();
  framed_ = false;
  end_ = base_ + kHeadRoom;
  start_ = kHeadRoom;
  row_ends_.clear();
  ends_known_ = true;
  return ++generation_;
}

void AnswerBuffer::forget_row_ends() {
  ends_known_ = false;
  // Swapping with an empty vector frees its memory, which clear() would keep.
  std::vector<uint32_t>().swap(row_ends_);
}

void AnswerBuffer::set_row_ends(const std::vector<size_t>& ends) {
  row_ends_.clear();
  ends_known_ = true;
  // With the ends in order the last is the largest, so it alone decides whether they all fit in 32
  // bits.
  if (!ends.empty() && ends.back() > UINT32_MAX) return forget_row_ends();
  row_ends_.assign(ends.begin(), ends.end());
}

void AnswerBuffer::frame(std::string_view head, std::string_view tail) {
  // The head outgrows its room: room() may move the mapping, but the offsets below are counted
  // from base_, and the rows are shifted forward by the excess so the head starts at offset 0.
  if (head.size() > kHeadRoom) {
    const size_t shift = head.size() - kHeadRoom;
    const size_t rows = static_cast<size_t>(end_ - base_) - kHeadRoom;
    room(shift);
    std::memmove(base_ + kHeadRoom + shift, base_ + kHeadRoom, rows);
    end_ += shift;
    start_ = 0;
  } else {
    // Otherwise the head is put just before the rows: a 300-byte head starts at kHeadRoom - 300.
    start_ = kHeadRoom - head.size();
  }
  std::memcpy(base_ + start_, head.data(), head.size());
  // In both cases the head ends exactly where the rows begin.
  rows_offset_ = head.size();
  char* p = room(tail.size());
  std::memcpy(p, tail.data(), tail.size());
  end_ = p + tail.size();
  framed_ = true;
  // What was mapped past the answer goes back; the reader of the file sees the answer's end.
  if (fd_ >= 0 && ::ftruncate(fd_, end_ - base_) != 0) throw std::bad_alloc();
}

}  // namespace quorvane::json
