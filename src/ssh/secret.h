#pragma once
// A secret held in memory only as long as needed: wiped before its storage is released and
// never printed. Not thread-safe; copies are independent.

#include <string>
#include <string_view>

namespace quorvane::ssh {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  Secret(const Secret& o) : text_(o.text_) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe();
      text_ = o.text_;
    }
    return *this;
  }
  ~Secret() { wipe(); }

  const std::string& text() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

}  // namespace quorvane::ssh
