#include "core/outside_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

class OutsideFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    std::ofstream(dir_ / "small") << "hello";
    std::ofstream(dir_ / "big") << std::string(4096, 'x');
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_symlink("/dev/zero", dir_ / "zero");
    fs::create_symlink(dir_ / "small", dir_ / "link");
  }
  std::string at(const char* name) const { return (dir_ / name).string(); }
  ::quorvane::testing::TempDir tmp_;
  fs::path dir_;
};

TEST_F(OutsideFile, ReadsOnlyRegularFilesWithinTheCap) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<FileRefusal::Kind> refused;
    const char* text_part;
  };
  const Case cases[] = {
      {"regular", at("small"), std::nullopt, ""},
      {"symlink to regular", at("link"), std::nullopt, ""},
      {"missing", at("missing"), FileRefusal::Kind::Missing, "does not exist"},
      {"dangling symlink", at("dangling"), FileRefusal::Kind::Missing, "does not exist"},
      {"directory", dir_.string(), FileRefusal::Kind::NotRegular, "is a directory"},
      {"fifo", at("fifo"), FileRefusal::Kind::NotRegular, "not a regular file"},
      {"symlink to /dev/zero", at("zero"), FileRefusal::Kind::NotRegular, "not a regular file"},
      {"over the cap", at("big"), FileRefusal::Kind::TooLarge, "larger than 1 KiB"},
      {"empty path", "", FileRefusal::Kind::InvalidPath, "empty"},
      {"NUL inside", at("small") + std::string("\0.pub", 5), FileRefusal::Kind::InvalidPath, "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_outside_file(c.path, 1024);
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, "hello");
      EXPECT_TRUE(check_regular_file(c.path));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.refused);
    EXPECT_NE(got.error().text.find(c.text_part), std::string::npos) << got.error().text;
    if (*c.refused != FileRefusal::Kind::TooLarge) EXPECT_FALSE(check_regular_file(c.path));
  }
}

}  // namespace
}  // namespace quorvane::core
