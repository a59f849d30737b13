// The bundle icons the build makes from the PNGs: each holds the three sizes, as the formats'
// own headers list them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t big_endian(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(BundleIcons, IcnsAndIcoHoldThe32And128And256PixelImages) {
  const std::string dir = QV_BUNDLE_ICON_DIR;

  // icns: "icns", the total length, then elements of a four-letter type and a length each.
  const std::string icns = read_file(dir + "/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(big_endian(icns, 4), icns.size());
  std::vector<std::string> types;
  for (size_t at = 8; at + 8 <= icns.size() && big_endian(icns, at + 4) >= 8;
       at += big_endian(icns, at + 4))
    types.push_back(icns.substr(at, 4));
  // 32 px and 128 px with their masks, 256 px with its alpha.
  EXPECT_EQ(types, (std::vector<std::string>{"il32", "l8mk", "it32", "t8mk", "ic08"}));

  // ico: reserved 0, type 1, the count, then 16-byte entries whose first byte is the width
  // (0 for 256).
  const std::string ico = read_file(dir + "/icon.ico");
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  std::vector<int> widths;
  for (int i = 0; i < 3; ++i) widths.push_back(static_cast<unsigned char>(ico[6 + 16 * i]));
  EXPECT_EQ(widths, (std::vector<int>{32, 128, 0}));
}

}  // namespace
