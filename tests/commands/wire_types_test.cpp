// The front end's description of the wire types (ui/src/api/types.ts) names the same keys, in
// the same order, as the tables the back end reads and writes them with.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ai/types.h"
#include "commands/settings.h"
#include "connectors/result_types.h"
#include "discovery/service.h"
#include "metadata/models.h"
#include "safety/risk.h"

namespace quorvane {
namespace {

// Each `export interface Name { key: …; key?: …; }` of the file: its keys in order.
std::map<std::string, std::vector<std::string>> interfaces(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string>* current = nullptr;
  const std::string head = "export interface ";
  while (std::getline(lines, line)) {
    if (line.starts_with(head)) {
      const std::string name =
          line.substr(head.size(), line.find_first_of(" {<", head.size()) - head.size());
      current = &out[name];
    } else if (line.starts_with("}")) {
      current = nullptr;
    } else if (current && line.starts_with("  ") && line.size() > 2 && line[2] != ' ' &&
               line[2] != '/') {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(2, colon - 2);
      if (key.ends_with('?')) key.pop_back();
      current->push_back(key);
    }
  }
  return out;
}

TEST(WireTypes, FrontEndNamesTheSameKeys) {
  std::ifstream file(std::string(QV_SOURCE_DIR) + "/ui/src/api/types.ts");
  ASSERT_TRUE(file) << "ui/src/api/types.ts";
  std::stringstream text;
  text << file.rdbuf();
  const auto declared = interfaces(text.str());

  std::vector<json::WireType> types = metadata::wire_types();
  for (auto&& list : {connectors::wire_types(), ai::wire_types(), safety::wire_types(),
                      discovery::wire_types(), commands::wire_types()})
    types.insert(types.end(), list.begin(), list.end());
  ASSERT_FALSE(types.empty());
  for (const auto& type : types) {
    const auto it = declared.find(std::string(type.name));
    ASSERT_NE(it, declared.end()) << "no interface " << type.name << " in types.ts";
    const std::vector<std::string> keys(type.keys.begin(), type.keys.end());
    EXPECT_EQ(it->second, keys) << type.name;
  }
}

}  // namespace
}  // namespace quorvane
