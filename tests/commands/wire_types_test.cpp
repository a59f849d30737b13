// The front end's description of the wire types (ui/src/api/types.ts) against the back end's,
// every interface and type union of the file, member by member with its JSON type and whether
// it may be absent or null:
// - a type with a field table is held to the table: the same keys in the same order, each
//   value of the JSON type its C++ type writes, null or absent exactly where the table allows;
// - a type written by hand (the error, the capabilities, the unions and enumerations, a
//   statement's outcome) is held to what the back end writes: one value of each kind, each of
//   which must fit the declaration, and every alternative the file declares must be written;
// - a command's arguments are held to the command's own reading: every key missing, null or of
//   another JSON type is refused exactly where the declaration says it may not be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeindex>
#include <vector>

#include "ai/types.h"
#include "command_fixture.h"
#include "commands/settings.h"
#include "connectors/capabilities.h"
#include "connectors/result_types.h"
#include "core/app_error.h"
#include "discovery/service.h"
#include "metadata/connection_string.h"
#include "metadata/models.h"
#include "safety/risk.h"

namespace quorvane {
namespace {

// ---- The declarations of types.ts ------------------------------------------------------------

struct TsType;
struct TsMember {
  std::string key;
  bool optional = false;  // "key?:"
  std::shared_ptr<TsType> type;
};
struct TsType {
  enum class Kind { Prim, Literal, Ref, Array, Object, Union };
  Kind kind = Kind::Prim;
  std::string name;               // Prim: string, number, boolean, unknown, null; Literal; Ref
  std::vector<TsType> items;      // Array: the element; Union: the alternatives
  std::vector<TsMember> members;  // Object, in order
  bool open = false;              // Object with an index signature
};

struct TsDecl {
  bool interface = false;
  TsType type;
};

// The subset of TypeScript types.ts is written in: imports, type aliases and interfaces whose
// types are names (with arguments), string literals, object literals, arrays, unions and
// parenthesised types; "(string & {})" reads as string.
class TsReader {
 public:
  explicit TsReader(const std::string& text) { tokenize(text); }

  std::map<std::string, TsDecl> declarations() {
    std::map<std::string, TsDecl> out;
    while (i_ < toks_.size()) {
      if (take("import")) {
        while (!take(";")) next();
        continue;
      }
      expect("export");
      if (take("type")) {
        const std::string name = next();
        expect("=");
        out[name] = {false, type()};
        expect(";");
      } else {
        expect("interface");
        const std::string name = next();
        out[name] = {true, object()};
      }
    }
    return out;
  }

 private:
  void tokenize(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
      const char c = s[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (s.compare(i, 2, "//") == 0) {
        i = s.find('\n', i);
        if (i == std::string::npos) i = s.size();
      } else if (c == '"') {
        const size_t close = s.find('"', i + 1);
        toks_.push_back(s.substr(i, close + 1 - i));
        i = close + 1;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
        size_t j = i;
        while (j < s.size() &&
               (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '$'))
          ++j;
        toks_.push_back(s.substr(i, j - i));
        i = j;
      } else {
        toks_.push_back(std::string(1, c));
        ++i;
      }
    }
  }
  const std::string& peek() const {
    static const std::string end;
    return i_ < toks_.size() ? toks_[i_] : end;
  }
  std::string next() {
    EXPECT_LT(i_, toks_.size()) << "types.ts ends early";
    return i_ < toks_.size() ? toks_[i_++] : std::string();
  }
  bool take(std::string_view t) {
    if (peek() != t) return false;
    ++i_;
    return true;
  }
  void expect(std::string_view t) {
    const std::string got = next();
    EXPECT_EQ(got, t) << "types.ts: expected " << t << " at token " << i_;
  }

  TsType type() {
    TsType u{TsType::Kind::Union};
    take("|");
    do u.items.push_back(postfix());
    while (take("|"));
    return u.items.size() == 1 ? u.items[0] : u;
  }
  TsType postfix() {
    TsType t = atom();
    while (peek() == "[" && i_ + 1 < toks_.size() && toks_[i_ + 1] == "]") {
      i_ += 2;
      TsType a{TsType::Kind::Array};
      a.items.push_back(std::move(t));
      t = std::move(a);
    }
    return t;
  }
  TsType atom() {
    if (take("(")) {
      TsType t = type();
      // "string & {}": a string the editor does not narrow to the literals beside it
      if (take("&")) {
        expect("{");
        expect("}");
      }
      expect(")");
      return t;
    }
    if (peek() == "{") return object();
    std::string name = next();
    if (name.front() == '"') return {TsType::Kind::Literal, name.substr(1, name.size() - 2)};
    if (take("<")) {
      name += "<";
      do name += next();
      while (take(",") && (name += ",", true));
      expect(">");
      name += ">";
    }
    static const std::set<std::string> prims = {"string", "number", "boolean", "unknown", "null"};
    if (prims.count(name)) return {TsType::Kind::Prim, name};
    // An object of values of any shape is any JSON to the back end.
    if (name == "Record<string,unknown>") return {TsType::Kind::Prim, "unknown"};
    return {TsType::Kind::Ref, name};
  }
  TsType object() {
    TsType o{TsType::Kind::Object};
    expect("{");
    while (!take("}")) {
      if (take("[")) {  // [key: string]: unknown
        while (!take("]")) next();
        expect(":");
        type();
        o.open = true;
      } else {
        TsMember m;
        m.key = next();
        m.optional = take("?");
        expect(":");
        m.type = std::make_shared<TsType>(type());
        o.members.push_back(std::move(m));
      }
      if (!take(";")) take(",");
    }
    return o;
  }

  std::vector<std::string> toks_;
  size_t i_ = 0;
};

const std::map<std::string, TsDecl>& declared() {
  static const auto decls = [] {
    std::ifstream file(std::string(QV_SOURCE_DIR) + "/ui/src/api/types.ts");
    EXPECT_TRUE(file) << "ui/src/api/types.ts";
    std::stringstream text;
    text << file.rdbuf();
    return TsReader(text.str()).declarations();
  }();
  return decls;
}

// The alternatives of a type, nested unions flattened.
std::vector<const TsType*> alternatives(const TsType& t) {
  if (t.kind != TsType::Kind::Union) return {&t};
  std::vector<const TsType*> out;
  for (const auto& a : t.items)
    for (const auto* x : alternatives(a)) out.push_back(x);
  return out;
}

bool is_null(const TsType* t) {
  return t->kind == TsType::Kind::Prim && t->name == "null";
}

// A type as one text, for comparing: a union's alternatives sorted, a type alias whose
// alternatives are all literals or JSON types spelt out (so "EngineKind" reads as its six texts),
// other names kept; literals beside "string" fold into it.
std::string canon(const TsType& t);
std::string canon_alternatives(std::vector<const TsType*> alts) {
  std::set<std::string> parts;
  bool any_string = false;
  for (const auto* a : alts)
    any_string = any_string || (a->kind == TsType::Kind::Prim && a->name == "string");
  for (const auto* a : alts) {
    if (any_string && a->kind == TsType::Kind::Literal) continue;
    parts.insert(canon(*a));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}
std::string canon(const TsType& t) {
  switch (t.kind) {
    case TsType::Kind::Prim:
      return t.name;
    case TsType::Kind::Literal:
      return "\"" + t.name + "\"";
    case TsType::Kind::Ref: {
      const auto it = declared().find(t.name);
      if (it != declared().end() && !it->second.interface) {
        bool plain = true;
        for (const auto* a : alternatives(it->second.type))
          plain = plain && (a->kind == TsType::Kind::Literal || a->kind == TsType::Kind::Prim);
        if (plain) return canon(it->second.type);
      }
      return t.name;
    }
    case TsType::Kind::Array: {
      const std::string inner = canon(t.items[0]);
      return (inner.find(' ') != std::string::npos ? "(" + inner + ")" : inner) + "[]";
    }
    case TsType::Kind::Object: {
      std::string out = "{";
      for (const auto& m : t.members)
        out += " " + m.key + (m.optional ? "?" : "") + ": " + canon(*m.type) + ";";
      return out + (t.open ? " [key]: unknown; }" : " }");
    }
    case TsType::Kind::Union:
      return canon_alternatives(alternatives(t));
  }
  return "?";
}

// ---- What the back end writes and reads ------------------------------------------------------

std::vector<json::WireType> table_types() {
  std::vector<json::WireType> types = metadata::wire_types();
  for (auto&& list : {connectors::wire_types(), ai::wire_types(), safety::wire_types(),
                      discovery::wire_types(), commands::wire_types()})
    types.insert(types.end(), list.begin(), list.end());
  return types;
}

template <class E>
std::string enum_texts(E last, const std::function<std::string(E)>& text) {
  std::string out;
  std::set<std::string> texts;
  for (int i = 0; i <= static_cast<int>(last); ++i)
    texts.insert("\"" + text(static_cast<E>(i)) + "\"");
  for (const auto& t : texts) out += (out.empty() ? "" : " | ") + t;
  return out;
}

template <class T>
std::string written(const T& v) {
  using metadata::write_json;  // EngineKind, SslMode and ConnectionTarget are core's types
  json::JsonOut out;
  write_json(out, v);
  return out.take();
}

std::string unquoted(const std::string& json_text) {
  return Json::parse(json_text).get<std::string>();
}

// The text of a named C++ type as the front end's types spell it: a record by its name, an
// enumeration by the texts it writes, a union written by hand by its name, a time as a string.
std::string named(std::type_index type) {
  static const std::map<std::type_index, std::string> names = [] {
    std::map<std::type_index, std::string> m;
    for (const auto& t : table_types()) m.emplace(t.type, std::string(t.name));
    m[typeid(EngineKind)] = enum_texts<EngineKind>(
        EngineKind::ClickHouse, [](EngineKind k) { return std::string(engine_kind_text(k)); });
    m[typeid(metadata::Environment)] = enum_texts<metadata::Environment>(
        metadata::Environment::Production,
        [](metadata::Environment e) { return unquoted(written(e)); });
    m[typeid(SslMode)] =
        enum_texts<SslMode>(SslMode::Require, [](SslMode s) { return unquoted(written(s)); });
    m[typeid(metadata::HistoryStatus)] = enum_texts<metadata::HistoryStatus>(
        metadata::HistoryStatus::Cancelled,
        [](metadata::HistoryStatus s) { return unquoted(written(s)); });
    m[typeid(connectors::ObjectKind)] = enum_texts<connectors::ObjectKind>(
        connectors::ObjectKind::Key,
        [](connectors::ObjectKind k) { return std::string(connectors::object_kind_text(k)); });
    m[typeid(ai::AiTask)] = enum_texts<ai::AiTask>(
        ai::AiTask::SummarizeResults, [](ai::AiTask t) { return std::string(ai::task_text(t)); });
    m[typeid(metadata::Timestamp)] = "string";
    m[typeid(ConnectionTarget)] = "ConnectionTarget";
    m[typeid(metadata::SshAuthMethod)] = "SshAuthMethod";
    // The page reads the rows of an answer where they lie in its text (api/answer-rows).
    m[typeid(connectors::ResultRows)] = "ResultRows";
    return m;
  }();
  const auto it = names.find(type);
  EXPECT_NE(it, names.end()) << "a member of C++ type " << type.name() << " has no name here";
  return it != names.end() ? it->second : type.name();
}

std::string canon_shape(const json::Shape& s) {
  using B = json::Shape::Base;
  std::string base = s.base == B::String    ? "string"
                     : s.base == B::Number  ? "number"
                     : s.base == B::Boolean ? "boolean"
                     : s.base == B::Any     ? "unknown"
                                            : named(s.named);
  for (int i = 0; i < s.arrays; ++i)
    base = (base.find(' ') != std::string::npos ? "(" + base + ")" : base) + "[]";
  return base;
}

// Members whose front-end type is narrower than the text the back end keeps, and why.
const std::map<std::pair<std::string, std::string>, std::string>& narrowed() {
  static const std::map<std::pair<std::string, std::string>, std::string> m = {
      // A stored theme the page does not know reads as dark; only the three are ever saved.
      {{"AppSettings", "theme"}, "ThemePreference"},
  };
  return m;
}

TEST(WireTypes, TablesAndTheFrontEndDescribeTheSameMembers) {
  const auto types = table_types();
  ASSERT_FALSE(types.empty());
  for (const auto& wt : types) {
    SCOPED_TRACE(std::string(wt.name));
    const auto it = declared().find(std::string(wt.name));
    ASSERT_NE(it, declared().end()) << "no interface " << wt.name << " in types.ts";
    ASSERT_TRUE(it->second.interface);
    const auto& members = it->second.type.members;
    std::vector<std::string> keys, ts_keys;
    for (const auto& m : wt.members) keys.emplace_back(m.key);
    for (const auto& m : members) ts_keys.push_back(m.key);
    ASSERT_EQ(ts_keys, keys);
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& cpp = wt.members[i];
      const auto& ts = members[i];
      SCOPED_TRACE(ts.key);
      std::vector<const TsType*> alts;
      bool null = false;
      for (const auto* a : alternatives(*ts.type)) {
        if (is_null(a))
          null = true;
        else
          alts.push_back(a);
      }
      const std::string theirs = canon_alternatives(alts);
      const auto narrow = narrowed().find({std::string(wt.name), ts.key});
      if (narrow != narrowed().end()) {
        EXPECT_EQ(cpp.shape, json::Shape{json::Shape::Base::String});
        EXPECT_EQ(canon(TsType{TsType::Kind::Ref, narrow->second}), theirs);
      } else
        EXPECT_EQ(theirs, canon_shape(cpp.shape));
      const bool any = cpp.shape.base == json::Shape::Base::Any && cpp.shape.arrays == 0;
      if (!cpp.read) {
        // Written only: the key is always there, null when the value is absent.
        EXPECT_FALSE(ts.optional);
        EXPECT_EQ(null, cpp.shape.nullable || (any && null));
      } else if (cpp.required && !cpp.shape.nullable) {
        EXPECT_FALSE(ts.optional) << "the back end needs it";
        if (!any) EXPECT_FALSE(null) << "the back end refuses null";
      } else {
        EXPECT_TRUE(ts.optional || null) << "the back end reads it as absent when missing or null";
      }
    }
  }
}

// ---- Values the back end writes, against the declarations ------------------------------------

// Which alternative of each declared union some written value took.
std::map<std::string, std::set<std::string>>& alternatives_written() {
  static std::map<std::string, std::set<std::string>> m;
  return m;
}

bool fits(const Json& v, const TsType& t, std::string& why);

bool fits_object(const Json& v, const TsType& t, std::string& why) {
  if (!v.is_object()) {
    why = "not an object: " + v.dump();
    return false;
  }
  std::set<std::string> known;
  for (const auto& m : t.members) {
    known.insert(m.key);
    const auto it = v.find(m.key);
    if (it == v.end()) {
      if (m.optional) continue;
      why = "no member " + m.key + " in " + v.dump();
      return false;
    }
    if (!fits(*it, *m.type, why)) {
      why = m.key + ": " + why;
      return false;
    }
  }
  for (const auto& [key, value] : v.items())
    if (!known.count(key) && !t.open) {
      why = "a member " + key + " the declaration lacks in " + v.dump();
      return false;
    }
  return true;
}

bool fits_named(const Json& v, const std::string& name, std::string& why) {
  if (name == "ResultRows") {
    // What api/answer-rows reads: each row an array of cells.
    static const TsType rows = [] {
      TsType cell{TsType::Kind::Ref, "CellValue"};
      TsType row{TsType::Kind::Array, "", {cell}};
      return TsType{TsType::Kind::Array, "", {row}};
    }();
    return fits(v, rows, why);
  }
  const auto it = declared().find(name);
  if (it == declared().end()) {
    why = "no declaration " + name;
    return false;
  }
  if (it->second.interface) return fits_object(v, it->second.type, why);
  const auto alts = alternatives(it->second.type);
  for (const auto* a : alts) {
    std::string ignored;
    if (fits(v, *a, ignored)) {
      if (alts.size() > 1) alternatives_written()[name].insert(canon(*a));
      return true;
    }
  }
  why = name + " does not take " + v.dump();
  return false;
}

bool fits(const Json& v, const TsType& t, std::string& why) {
  switch (t.kind) {
    case TsType::Kind::Prim: {
      const bool ok = t.name == "unknown"   ? true
                      : t.name == "string"  ? v.is_string()
                      : t.name == "number"  ? v.is_number()
                      : t.name == "boolean" ? v.is_boolean()
                                            : v.is_null();
      if (!ok) why = t.name + " does not take " + v.dump();
      return ok;
    }
    case TsType::Kind::Literal:
      if (v.is_string() && v.get<std::string>() == t.name) return true;
      why = "\"" + t.name + "\" is not " + v.dump();
      return false;
    case TsType::Kind::Ref:
      return fits_named(v, t.name, why);
    case TsType::Kind::Array:
      if (!v.is_array()) {
        why = "not an array: " + v.dump();
        return false;
      }
      for (const auto& item : v)
        if (!fits(item, t.items[0], why)) return false;
      return true;
    case TsType::Kind::Object:
      return fits_object(v, t, why);
    case TsType::Kind::Union:
      for (const auto* a : alternatives(t)) {
        std::string ignored;
        if (fits(v, *a, ignored)) return true;
      }
      why = canon(t) + " does not take " + v.dump();
      return false;
  }
  return false;
}

void expect_fits(const std::string& name, const std::string& json_text) {
  std::string why;
  EXPECT_TRUE(fits_named(Json::parse(json_text), name, why)) << name << ": " << why;
}

// Every alternative of the union `name` was written by some value.
void expect_every_alternative_written(const std::string& name) {
  const auto it = declared().find(name);
  ASSERT_NE(it, declared().end()) << name;
  std::set<std::string> all;
  for (const auto* a : alternatives(it->second.type)) all.insert(canon(*a));
  EXPECT_EQ(alternatives_written()[name], all) << name << ": written against declared";
}

class WireValues : public commands::testing::CommandFixture {};

TEST_F(WireValues, WrittenByHandTheyFitTheirDeclarations) {
  using connectors::CellValue;
  for (int c = 0; c <= static_cast<int>(ErrorCode::Internal); ++c) {
    expect_fits("AppError", written(AppError(static_cast<ErrorCode>(c), "m")));
    expect_fits("AppError", written(AppError(static_cast<ErrorCode>(c), "m").with_hint("h")));
  }
  connectors::ConnectorCapabilities caps;
  expect_fits("ConnectorCapabilities", written(caps));
  caps.cancel = caps.ddl = true;
  expect_fits("ConnectorCapabilities", written(caps));

  expect_fits("ParsedConnectionString", written(metadata::ParsedConnectionString{}));
  for (const char* url : {"postgres://u:p@h:5432/db?sslmode=disable",
                          "postgres://h/?sslmode=prefer", "postgres://h?sslmode=require"}) {
    auto parsed = metadata::parse_connection_string(EngineKind::Postgres, url);
    ASSERT_TRUE(parsed) << url;
    expect_fits("ParsedConnectionString", written(*parsed));
  }

  for (int e = 0; e <= static_cast<int>(metadata::Environment::Production); ++e) {
    const std::string env = unquoted(written(static_cast<metadata::Environment>(e)));
    expect_fits("Environment", "\"" + env + "\"");
    auto d = call("default_environment_settings", Json{{"environment", env}});
    ASSERT_TRUE(d.ok) << d.text;
    expect_fits("EnvironmentDefaults", d.text);
  }
  for (int k = 0; k <= static_cast<int>(EngineKind::ClickHouse); ++k)
    expect_fits("EngineKind", written(static_cast<EngineKind>(k)));
  for (int s = 0; s <= static_cast<int>(SslMode::Require); ++s)
    expect_fits("SslMode", written(static_cast<SslMode>(s)));
  for (int k = 0; k <= static_cast<int>(connectors::ObjectKind::Key); ++k)
    expect_fits(
        "ObjectKind",
        "\"" + std::string(object_kind_text(static_cast<connectors::ObjectKind>(k))) + "\"");
  for (int t = 0; t <= static_cast<int>(ai::AiTask::SummarizeResults); ++t)
    expect_fits("AiTask", "\"" + std::string(ai::task_text(static_cast<ai::AiTask>(t))) + "\"");
  for (const char* theme : {"dark", "light", "system"}) {
    ASSERT_EQ(metadata::prefs::theme_or_default(theme), theme);
    expect_fits("ThemePreference", std::string("\"") + theme + "\"");
  }
  for (const char* provider : {"mock", "openai_compatible", "other"})
    expect_fits("AiProvider", std::string("\"") + provider + "\"");

  for (const auto& auth : {metadata::SshAuthMethod{metadata::SshAuthMethod::Auto{}},
                           metadata::SshAuthMethod{metadata::SshAuthMethod::Password{}},
                           metadata::SshAuthMethod{metadata::SshAuthMethod::PrivateKey{"~/k"}}})
    expect_fits("SshAuthMethod", written(auth));

  const UnixSocketPeerAuth peer{"/run/s.sock", "postgres"};
  for (const ConnectionTarget& target :
       {ConnectionTarget{PostgresTarget{"h", 5432, "u", "db", SslMode::Require, peer}},
        ConnectionTarget{PostgresTarget{"h", 5432, "u", std::nullopt, SslMode::Prefer, {}}},
        ConnectionTarget{MySqlTarget{"h", 3306, "u", "db", SslMode::Disable, {}}},
        ConnectionTarget{SqliteTarget{"/tmp/a.db"}},
        ConnectionTarget{RedisTarget{"redis://h:6379/0", "u"}},
        ConnectionTarget{RedisTarget{"redis://h:6379/0", std::nullopt}},
        ConnectionTarget{MongoDbTarget{"mongodb://h/db"}},
        ConnectionTarget{ClickHouseTarget{"http://h:8123", "u", "default"}}})
    expect_fits("ConnectionTarget", written(target));

  const std::string big = "12345678901234567890";
  for (const CellValue& cell :
       {CellValue::null(), CellValue::boolean(true), CellValue::integer(-7),
        CellValue::integer_digits(big), CellValue::floating(0.5), CellValue::decimal("1.50"),
        CellValue::text("t"), CellValue::bytes("\x01\x02"), CellValue::json(Json{{"a", 1}})})
    expect_fits("CellValue", written(cell));

  // A statement's outcome, both kinds, as run_statement answers them.
  save_and_connect(sqlite_profile("local-db", "local.db"));
  save_and_connect(sqlite_profile("staging-db", "staging.db", "staging"));
  auto completed = run("local-db", "SELECT 1 AS n, NULL AS x, 'a' AS s");
  ASSERT_TRUE(completed.ok) << completed.text;
  expect_fits("ExecuteOutcome", completed.text);
  auto asked = run("staging-db", "CREATE TABLE t (a INT)");
  ASSERT_TRUE(asked.ok) << asked.text;
  expect_fits("ExecuteOutcome", asked.text);

  for (const char* name :
       {"CellValue", "ConnectionTarget", "SshAuthMethod", "ExecuteOutcome", "EngineKind",
        "Environment", "SslMode", "ObjectKind", "AiTask", "ThemePreference", "AiProvider"})
    expect_every_alternative_written(name);
}

// ---- Arguments the back end reads, against the declarations ----------------------------------

// A value of `t` for a request: the first alternative that is not null.
Json sample(const TsType& t) {
  switch (t.kind) {
    case TsType::Kind::Prim:
      return t.name == "string"    ? Json("x")
             : t.name == "number"  ? Json(1)
             : t.name == "boolean" ? Json(false)
                                   : Json(nullptr);
    case TsType::Kind::Literal:
      return t.name;
    case TsType::Kind::Ref: {
      const auto& d = declared().at(t.name);
      return sample(d.type);
    }
    case TsType::Kind::Array:
      return Json::array();
    case TsType::Kind::Object: {
      Json o = Json::object();
      for (const auto& m : t.members) o[m.key] = sample(*m.type);
      return o;
    }
    case TsType::Kind::Union:
      for (const auto* a : alternatives(t))
        if (!is_null(a)) return sample(*a);
      return nullptr;
  }
  return nullptr;
}

// A value of another JSON type than any `t` takes, or null when every type fits.
std::optional<Json> misfit(const TsType& t) {
  for (const Json& candidate : {Json(true), Json(7), Json("x"), Json::array(), Json::object()}) {
    std::string why;
    if (!fits(candidate, t, why)) return candidate;
  }
  return std::nullopt;
}

class WireArguments : public commands::testing::CommandFixture {
 protected:
  // Whether `args` for `command` are refused for the argument `key` before the command runs.
  bool refused(const std::string& command, const Json& args, const std::string& key) {
    const auto a = call(command, args);
    const std::string head = "invalid args `" + key + "` for command `" + command + "`";
    if (!a.ok && a.value.is_string() && a.value.get<std::string>().starts_with("invalid args")) {
      EXPECT_TRUE(a.value.get<std::string>().starts_with(head)) << a.text;
      return true;
    }
    return false;
  }

  // Every member of `t` (the argument `key`'s declaration, or the arguments themselves when
  // `key` is empty), taken away, set to null and set to a misfit, is refused exactly where the
  // declaration says the back end may not take it.
  void hold(const std::string& command, const Json& base, const std::string& key, const TsType& t,
            const std::vector<std::string>& path) {
    for (const auto& m : t.members) {
      SCOPED_TRACE(command + " " + (key.empty() ? "" : key + ".") + m.key);
      auto at = path;
      at.push_back(m.key);
      const std::string named = key.empty() ? m.key : key;
      auto with = [&](const std::optional<Json>& value) {
        Json args = base;
        Json* parent = &args;
        for (size_t i = 0; i + 1 < at.size(); ++i) parent = &(*parent)[at[i]];
        if (value)
          (*parent)[at.back()] = *value;
        else
          parent->erase(at.back());
        return args;
      };
      bool null = false;
      for (const auto* a : alternatives(*m.type)) null = null || is_null(a);
      // Missing: refused only where the key is not optional and not nullable (the back end
      // reads an absent optional argument as missing or null alike).
      EXPECT_EQ(refused(command, with(std::nullopt), named), !m.optional && !null) << "missing";
      EXPECT_EQ(refused(command, with(Json(nullptr)), named), !null) << "null";
      if (const auto bad = misfit(*m.type))
        EXPECT_TRUE(refused(command, with(*bad), named)) << "a misfit " << bad->dump();
      const TsType* object = nullptr;
      for (const auto* a : alternatives(*m.type)) {
        if (a->kind == TsType::Kind::Object) object = a;
        if (a->kind == TsType::Kind::Ref && declared().at(a->name).interface)
          object = &declared().at(a->name).type;
      }
      if (object) hold(command, base, named, *object, at);
    }
  }

  // The arguments of `command` (`key` empty) or its optional argument `key` (missing or null
  // alike), declared as `declaration`; `base` holds the other arguments, `sampled` values that
  // replace the samples (addresses on loopback).
  void hold_arguments(const std::string& command, const Json& base, const std::string& key,
                      const std::string& declaration, const Json& sampled = Json::object()) {
    const auto& d = declared().at(declaration);
    ASSERT_TRUE(d.interface) << declaration;
    Json value = sample(d.type);
    for (const auto& [k, v] : sampled.items()) value[k] = v;
    Json args = base;
    if (key.empty()) {
      for (const auto& [k, v] : value.items()) args[k] = v;
    } else {
      args[key] = value;
    }
    ASSERT_FALSE(refused(command, args, key.empty() ? "-" : key)) << args.dump();
    if (key.empty()) {
      hold(command, args, "", d.type, {});
      return;
    }
    TsType optional{TsType::Kind::Union};
    optional.items = {TsType{TsType::Kind::Ref, declaration}, TsType{TsType::Kind::Prim, "null"}};
    TsType holder{TsType::Kind::Object};
    holder.members.push_back({key, true, std::make_shared<TsType>(std::move(optional))});
    hold(command, args, "", holder, {});
  }
};

TEST_F(WireArguments, CommandsReadWhatTheFrontEndSends) {
  hold_arguments("run_statement", Json::object(), "", "RunStatementRequest");
  hold_arguments("fetch_table_data", Json::object(), "", "FetchTableDataRequest");
  hold_arguments("save_connection", Json{{"profile", sqlite_profile("p", "p.db")}}, "secret",
                 "ConnectionSecretInput");
  // A port nothing listens on: the login fails at once, after the arguments were read.
  hold_arguments("discover_services", Json{{"targetHost", "127.0.0.1"}, {"sshSecret", nullptr}},
                 "ssh", "DiscoverySshTarget", Json{{"host", "127.0.0.1"}});
}

// ---- Every declaration of the file is held -------------------------------------------------

TEST(WireTypes, EveryDeclarationIsHeld) {
  std::set<std::string> held;
  for (const auto& t : table_types()) held.emplace(t.name);
  for (const char* by_value :
       {"AppError", "ConnectorCapabilities", "ParsedConnectionString", "EnvironmentDefaults",
        "Environment", "EngineKind", "SslMode", "ObjectKind", "AiTask", "ThemePreference",
        "AiProvider", "SshAuthMethod", "ConnectionTarget", "CellValue", "ExecuteOutcome"})
    held.insert(by_value);
  for (const char* by_reading : {"RunStatementRequest", "FetchTableDataRequest",
                                 "ConnectionSecretInput", "DiscoverySshTarget"})
    held.insert(by_reading);
  // Not the back end's: the page's own theme once "system" is resolved, and the options of the
  // window's file dialogs, which the GTK dialogs read and no test here can open.
  const std::set<std::string> not_held = {"ResolvedTheme", "DialogFilter", "OpenDialogOptions",
                                          "SaveDialogOptions"};
  for (const auto& [name, decl] : declared())
    EXPECT_TRUE(held.count(name) || not_held.count(name)) << name << " is held by nothing";
  for (const auto& name : held) EXPECT_TRUE(declared().count(name)) << name << " is not declared";
}

}  // namespace
}  // namespace quorvane
