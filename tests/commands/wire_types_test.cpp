// The front end's description of the wire (ui/src/api/types.ts) against the back end's, every
// interface and type union of the file, member by member with its JSON type and whether it may
// be absent or null, and every command of its table `Commands` both ways:
// - the table names exactly the back end's commands;
// - a type with a field table is held to the table: the same keys in the same order, each
//   value of the JSON type its C++ type writes; a type some command's answer holds is written
//   with every key, null where a value is absent, so the declaration has no optional key there
//   and allows null exactly where the table does; a type only read allows absent or null where
//   the table does not need the member;
// - a type written by hand (the error, the capabilities, the unions and enumerations, a
//   statement's outcome) is held to what the back end writes: one value of each kind, each of
//   which must fit the declaration, and every alternative the file declares must be written;
// - a command's arguments as the page sends them (the table's `args`) are read by the command:
//   refused in none, and each key missing, null or of another JSON type refused exactly where
//   the declaration says it may not be (so a key the back end reads under another name is
//   found);
// - a command's answer, as the back end writes it in a run of every command, fits the table's
//   `answer`, and an error fits AppError.
// The same checks refuse faults planted in the declarations, the table and the answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeindex>
#include <vector>

#include "ai/types.h"
#include "command_fixture.h"
#include "commands/command_dispatcher.h"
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
    // No arguments at all.
    if (name == "Record<string,never>") return {TsType::Kind::Object};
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

using Declarations = std::map<std::string, TsDecl>;

const std::string& types_text() {
  static const std::string text = [] {
    std::ifstream file(std::string(QV_SOURCE_DIR) + "/ui/src/api/types.ts");
    EXPECT_TRUE(file) << "ui/src/api/types.ts";
    std::stringstream read;
    read << file.rdbuf();
    return read.str();
  }();
  return text;
}

const Declarations*& planted_declarations() {
  static const Declarations* planted = nullptr;
  return planted;
}

// The declarations every check reads: types.ts's, or a planted text's while one is in use.
const Declarations& declared() {
  static const Declarations real = TsReader(types_text()).declarations();
  return planted_declarations() ? *planted_declarations() : real;
}

// types.ts with `old` replaced by `replacement` stands for the file while this lives.
class PlantedTypes {
 public:
  PlantedTypes(std::string_view old, std::string_view replacement) {
    std::string text = types_text();
    const size_t at = text.find(old);
    EXPECT_NE(at, std::string::npos) << "types.ts no longer holds " << old;
    if (at != std::string::npos) text.replace(at, old.size(), replacement);
    decls_ = TsReader(text).declarations();
    planted_declarations() = &decls_;
  }
  ~PlantedTypes() { planted_declarations() = nullptr; }
  PlantedTypes(const PlantedTypes&) = delete;
  PlantedTypes& operator=(const PlantedTypes&) = delete;

 private:
  Declarations decls_;
};

// What the checks found, one text each.
using Problems = std::vector<std::string>;

void expect_none(const Problems& problems) {
  for (const auto& p : problems) ADD_FAILURE() << p;
}

// Whether some problem names every one of `words`.
bool names(const Problems& problems, std::initializer_list<std::string_view> words) {
  return std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
    return std::all_of(words.begin(), words.end(),
                       [&](std::string_view w) { return p.find(w) != std::string::npos; });
  });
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

// ---- The command table of types.ts ----------------------------------------------------------

struct TsCommand {
  std::string name;
  TsType args;
  TsType answer;
};

// The members of `Commands`: each command's arguments and answer.
std::vector<TsCommand> commands_declared() {
  std::vector<TsCommand> out;
  const auto it = declared().find("Commands");
  EXPECT_NE(it, declared().end()) << "types.ts declares no interface Commands";
  if (it == declared().end()) return out;
  for (const auto& m : it->second.type.members) {
    TsCommand c{m.key, {}, {}};
    for (const auto& part : m.type->members) {
      if (part.key == "args") c.args = *part.type;
      if (part.key == "answer") c.answer = *part.type;
    }
    EXPECT_TRUE(m.type->kind == TsType::Kind::Object && m.type->members.size() == 2 &&
                m.type->members[0].key == "args" && m.type->members[1].key == "answer")
        << "Commands." << m.key << " is not { args: …; answer: … }";
    out.push_back(std::move(c));
  }
  return out;
}

// The object a type names: itself, or the interface it refers to; nullptr for anything else.
const TsType* object_of(const TsType& t) {
  if (t.kind == TsType::Kind::Object) return &t;
  if (t.kind != TsType::Kind::Ref) return nullptr;
  const auto it = declared().find(t.name);
  return it != declared().end() && it->second.interface ? &it->second.type : nullptr;
}

// The declarations a type holds, itself included, down to its last member.
void held_by(const TsType& t, std::set<std::string>& out) {
  switch (t.kind) {
    case TsType::Kind::Ref:
      if (out.insert(t.name).second && declared().count(t.name))
        held_by(declared().at(t.name).type, out);
      return;
    case TsType::Kind::Object:
      for (const auto& m : t.members) held_by(*m.type, out);
      return;
    case TsType::Kind::Array:
    case TsType::Kind::Union:
      for (const auto& item : t.items) held_by(item, out);
      return;
    default:
      return;
  }
}

// The declarations some command's answer holds: the back end writes these.
std::set<std::string> written_declarations() {
  std::set<std::string> out;
  for (const auto& c : commands_declared()) held_by(c.answer, out);
  return out;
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

// Each wire type of a field table against its declaration.
Problems member_problems() {
  Problems out;
  const auto written = written_declarations();
  const auto types = table_types();
  if (types.empty()) out.push_back("no field table");
  for (const auto& wt : types) {
    const std::string type(wt.name);
    const auto it = declared().find(type);
    if (it == declared().end() || !it->second.interface) {
      out.push_back("no interface " + type + " in types.ts");
      continue;
    }
    const auto& members = it->second.type.members;
    std::vector<std::string> keys, ts_keys;
    for (const auto& m : wt.members) keys.emplace_back(m.key);
    for (const auto& m : members) ts_keys.push_back(m.key);
    if (ts_keys != keys) {
      out.push_back(type + ": the keys of types.ts are not the table's, in its order");
      continue;
    }
    const bool answered = written.count(type) > 0;
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& cpp = wt.members[i];
      const auto& ts = members[i];
      const std::string where = type + "." + ts.key + ": ";
      std::vector<const TsType*> alts;
      bool null = false;
      for (const auto* a : alternatives(*ts.type)) {
        if (is_null(a))
          null = true;
        else
          alts.push_back(a);
      }
      const std::string theirs = canon_alternatives(alts);
      const auto narrow = narrowed().find({type, ts.key});
      if (narrow != narrowed().end()) {
        if (cpp.shape != json::Shape{json::Shape::Base::String})
          out.push_back(where + "narrowed in types.ts, but the back end keeps no text");
        if (canon(TsType{TsType::Kind::Ref, narrow->second}) != theirs)
          out.push_back(where + "declared " + theirs + ", not " + narrow->second);
      } else if (theirs != canon_shape(cpp.shape)) {
        out.push_back(where + "declared " + theirs + ", written " + canon_shape(cpp.shape));
      }
      const bool any = cpp.shape.base == json::Shape::Base::Any && cpp.shape.arrays == 0;
      if (!cpp.read || answered) {
        // Written: the key is always there, null when the value is absent.
        if (ts.optional)
          out.push_back(where + "declared optional, but the back end writes it always" +
                        (cpp.shape.nullable ? " (null when absent)" : ""));
        if (null != (cpp.shape.nullable || (any && null)))
          out.push_back(where + (null ? "declared nullable, but the back end never writes null"
                                      : "the back end writes null, which the declaration lacks"));
      } else if (cpp.required && !cpp.shape.nullable) {
        if (ts.optional) out.push_back(where + "declared optional, but the back end needs it");
        if (!any && null) out.push_back(where + "declared nullable, but the back end refuses null");
      } else if (!ts.optional && !null) {
        out.push_back(where + "the back end reads it as absent when missing or null");
      }
    }
  }
  return out;
}

TEST(WireTypes, TablesAndTheFrontEndDescribeTheSameMembers) {
  expect_none(member_problems());
}

// `Commands` against the back end's own table: the same names.
Problems table_problems(const commands::CommandTable& table) {
  Problems out;
  const auto declared_commands = commands_declared();
  for (const auto& c : declared_commands)
    if (!table.find(c.name)) out.push_back("Commands." + c.name + ": no such command");
  if (table.size() != declared_commands.size())
    out.push_back(fmt::format("the back end has {} commands, Commands lists {}", table.size(),
                              declared_commands.size()));
  return out;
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

// Values in place of the samples, by command: addresses on loopback and files of the test's
// own, so that a command that reads its arguments goes no further than this machine.
std::vector<std::pair<std::string, Json>> sampled(const std::string& command,
                                                  const std::filesystem::path& dir) {
  const std::string now = "2024-01-01T00:00:00Z";
  if (command == "validate_connection" || command == "save_connection" ||
      command == "test_connection")
    return {{"/profile/target", {{"engine", "sqlite"}, {"path", (dir / "p.db").string()}}},
            {"/profile/sshTunnel/host", "127.0.0.1"},
            {"/profile/createdAt", now},
            {"/profile/updatedAt", now}};
  if (command == "validate_ssh_host_input" || command == "save_ssh_host" ||
      command == "test_ssh_host")
    return {{"/host/host", "127.0.0.1"}, {"/host/createdAt", now}, {"/host/updatedAt", now}};
  // A port nothing listens on: the login fails at once, after the arguments were read.
  if (command == "discover_services")
    return {{"/targetHost", "127.0.0.1"}, {"/ssh/host", "127.0.0.1"}};
  if (command == "write_text_file") return {{"/path", (dir / "never-chosen.txt").string()}};
  return {};
}

// What the page hears of a command.
struct Heard {
  std::string command;
  commands::testing::Answer answer;
};

class WireCommands : public commands::testing::CommandFixture {
 protected:
  // The key an "invalid args" rejection names, or none when the arguments were read.
  std::optional<std::string> refused_key(const std::string& command, const Json& args) {
    const auto a = call(command, args);
    static const std::string head = "invalid args `";
    if (a.ok || !a.value.is_string() || !a.value.get_ref<const std::string&>().starts_with(head))
      return std::nullopt;
    const std::string& text = a.value.get_ref<const std::string&>();
    EXPECT_NE(text.find("` for command `" + command + "`"), std::string::npos) << text;
    return text.substr(head.size(), text.find('`', head.size()) - head.size());
  }

  // Every member of `t` (the argument `key`'s declaration, or the arguments themselves when
  // `key` is empty), taken away, set to null and set to a misfit, is refused exactly where the
  // declaration says the back end may not take it, and for that argument.
  void hold(Problems& out, const std::string& command, const Json& base, const std::string& key,
            const TsType& t, const std::vector<std::string>& path) {
    for (const auto& m : t.members) {
      auto at = path;
      at.push_back(m.key);
      std::string where = command + " ";
      for (size_t i = 0; i < at.size(); ++i) where += (i ? "." : "") + at[i];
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
      // Refused: yes, no, or either (a value the page never sends, which the back end may take).
      enum class Refuse { Yes, No, Either };
      auto expect = [&](const std::optional<Json>& value, Refuse refuse, const std::string& what) {
        const auto got = refused_key(command, with(value));
        if (refuse == Refuse::Yes && got != named)
          out.push_back(where + ": " + what + " is not refused" +
                        (got ? " for `" + named + "` but for `" + *got + "`" : ""));
        if (refuse == Refuse::No && got)
          out.push_back(where + ": " + what + " is refused for `" + *got +
                        "`, which the declaration allows");
      };
      bool null = false;
      for (const auto* a : alternatives(*m.type)) null = null || is_null(a);
      // Missing: refused only where the key is not optional and not nullable (the back end
      // reads an absent optional argument as missing or null alike); null where it is neither;
      // an optional key the declaration gives no null may take null as absent. A value of
      // another JSON type is refused always: a key the back end does not read takes anything.
      expect(std::nullopt, !m.optional && !null ? Refuse::Yes : Refuse::No, "missing");
      expect(Json(nullptr), null ? Refuse::No : m.optional ? Refuse::Either : Refuse::Yes, "null");
      if (const auto bad = misfit(*m.type)) expect(*bad, Refuse::Yes, "a misfit " + bad->dump());
      const TsType* object = nullptr;
      for (const auto* a : alternatives(*m.type))
        if (const TsType* o = object_of(*a)) object = o;
      if (object) hold(out, command, base, named, *object, at);
    }
  }

  // Every command of `Commands` (or of `only`), sent its arguments as the page sends them:
  // read, and each key held.
  Problems argument_problems(const std::set<std::string>& only = {}) {
    Problems out;
    for (const auto& c : commands_declared()) {
      if (!only.empty() && !only.count(c.name)) continue;
      const TsType* args = object_of(c.args);
      if (!args) {
        out.push_back(c.name + ": its args are no object");
        continue;
      }
      Json base = sample(*args);
      for (const auto& [pointer, value] : sampled(c.name, dir_.path()))
        base[Json::json_pointer(pointer)] = value;
      if (const auto key = refused_key(c.name, base)) {
        out.push_back(c.name + ": the arguments the page sends are refused for `" + *key +
                      "`: " + call(c.name, base).text);
        continue;
      }
      hold(out, c.name, base, "", *args, {});
    }
    return out;
  }

  commands::testing::Answer hear(std::vector<Heard>& heard, const std::string& name,
                                 const Json& args) {
    auto a = call(name, args);
    heard.push_back({name, a});
    return a;
  }

  Json statement(const std::string& id, const std::string& sql, bool confirmed = false) {
    return Json{{"connectionId", id}, {"statement", sql},       {"maxRows", 500},
                {"timeoutMs", 0},     {"confirmed", confirmed}, {"queryToken", new_uuid_v4()},
                {"database", nullptr}};
  }

  // Every command, called as the page calls it, on a store of profiles of every kind of target,
  // SSH hosts and a SQLite file with a value of every kind SQLite keeps.
  std::vector<Heard> run_every_command() {
    std::vector<Heard> heard;
    const std::string now = "2024-01-01T00:00:00Z";
    hear(heard, "app_version", Json::object());
    hear(heard, "ai_context_limits", Json::object());
    const auto ai = hear(heard, "get_ai_settings", Json::object());
    hear(heard, "save_ai_settings",
         Json{{"settings",
               {{"provider", ai.value.value("provider", "mock")},
                {"baseUrl", ai.value.value("baseUrl", "")},
                {"model", ai.value.value("model", "")}}},
              {"apiKey", nullptr}});
    const auto app = hear(heard, "get_app_settings", Json::object());
    hear(heard, "save_app_settings", Json{{"settings", app.value}});
    for (const char* env : {"local", "development", "staging", "production"})
      hear(heard, "default_environment_settings", Json{{"environment", env}});
    hear(heard, "parse_connection_string",
         Json{{"engine", "postgres"},
              {"input", "postgres://u:p@127.0.0.1:5432/db?sslmode=require"}});
    hear(heard, "parse_connection_string", Json{{"engine", "mysql"}, {"input", "::"}});
    hear(heard, "assess_statement_risk",
         Json{{"engine", "postgres"}, {"statement", "SELECT 1; DELETE FROM t"}});
    hear(heard, "statement_ranges", Json{{"engine", "postgres"}, {"text", "SELECT 1; SELECT 2"}});
    const Json context = {{"queryText", "SELECT 1"}, {"resultSampleTruncated", false}};
    hear(heard, "ai_estimate_context_size", Json{{"context", context}});
    hear(heard, "ai_complete",
         Json{{"request",
               {{"task", "explain_query"},
                {"userPrompt", "why"},
                {"context", context},
                {"engineLabel", "SQLite"},
                {"connectionId", nullptr}}}});

    Json host = {{"id", "h1"},       {"name", "bastion"},   {"host", "127.0.0.1"},
                 {"port", 1},        {"username", nullptr}, {"auth", {{"kind", "auto"}}},
                 {"createdAt", now}, {"updatedAt", now}};
    Json keyed = host;
    keyed["id"] = "h2";
    keyed["name"] = "keyed";
    keyed["username"] = "qv";
    keyed["auth"] = {{"kind", "private_key"}, {"path", "~/.ssh/id"}};
    Json nameless = host;
    nameless["name"] = "";
    hear(heard, "validate_ssh_host_input", Json{{"host", host}});
    hear(heard, "validate_ssh_host_input", Json{{"host", nameless}});
    const auto saved_host = hear(heard, "save_ssh_host", Json{{"host", host}, {"secret", nullptr}});
    hear(heard, "save_ssh_host", Json{{"host", keyed}, {"secret", "pw"}});
    hear(heard, "list_ssh_hosts", Json::object());
    hear(heard, "test_ssh_host", Json{{"host", host}, {"secret", nullptr}});

    // Profiles of every kind of target, with no tunnel, one of its own and a saved host's.
    std::vector<Json> profiles = {sqlite_profile("local", "local.db"),
                                  sqlite_profile("staging", "staging.db", "staging")};
    const Json tunnel = {{"enabled", false},
                         {"host", "127.0.0.1"},
                         {"port", 22},
                         {"username", nullptr},
                         {"auth", {{"kind", "password"}}},
                         {"savedHostId", nullptr}};
    auto with_target = [&](const std::string& id, Json target) {
      Json p = sqlite_profile(id, id + ".db");
      p["target"] = std::move(target);
      return p;
    };
    profiles.push_back(sqlite_profile("tunnelled", "t.db"));
    profiles.back()["sshTunnel"] = tunnel;
    profiles.push_back(sqlite_profile("hosted", "h.db"));
    profiles.back()["sshTunnel"] = tunnel;
    profiles.back()["sshTunnel"]["savedHostId"] = saved_host.value.value("id", "h1");
    const Json pg = {{"engine", "postgres"}, {"host", "127.0.0.1"}, {"port", 5432},
                     {"username", "u"},      {"database", nullptr}, {"sslMode", "prefer"},
                     {"peerAuth", nullptr}};
    profiles.push_back(with_target("pg", pg));
    Json peer = pg;
    peer["database"] = "db";
    peer["peerAuth"] = {{"socketPath", "/run/postgresql/.s.PGSQL.5432"}, {"osUser", nullptr}};
    profiles.push_back(with_target("peer", peer));
    Json my = pg;
    my["engine"] = "mysql";
    my["port"] = 3306;
    profiles.push_back(with_target("my", my));
    profiles.push_back(with_target(
        "redis",
        {{"engine", "redis"}, {"url", "redis://127.0.0.1:6379/0"}, {"username", nullptr}}));
    profiles.push_back(
        with_target("mongo", {{"engine", "mongodb"}, {"uri", "mongodb://127.0.0.1/db"}}));
    profiles.push_back(with_target("ch", {{"engine", "clickhouse"},
                                          {"url", "http://127.0.0.1:8123"},
                                          {"username", "default"},
                                          {"database", "default"}}));
    hear(heard, "validate_connection", Json{{"profile", profiles[0]}});
    Json unnamed = profiles[0];
    unnamed["name"] = "";
    hear(heard, "validate_connection", Json{{"profile", unnamed}});
    for (const auto& p : profiles)
      hear(heard, "save_connection", Json{{"profile", p}, {"secret", nullptr}});
    hear(heard, "save_connection",
         Json{{"profile", profiles[4]},
              {"secret", {{"password", "pw"}, {"sshPassphrase", nullptr}}}});
    hear(heard, "list_connections", Json::object());
    hear(heard, "test_connection", Json{{"profile", profiles[0]}, {"secret", nullptr}});
    hear(heard, "connect_connection", Json{{"id", "local"}});
    hear(heard, "connect_connection", Json{{"id", "staging"}});
    hear(heard, "connection_is_connected", Json{{"id", "local"}});
    hear(heard, "list_connected_ids", Json::object());
    hear(heard, "connector_capabilities", Json{{"connectionId", "local"}});

    hear(
        heard, "run_statement",
        statement("local",
                  "CREATE TABLE t (i INTEGER PRIMARY KEY, f REAL, s TEXT, b BLOB, n NUMERIC); "
                  "INSERT INTO t VALUES (1, 1.5, 'a', X'0102', 2.5), (2, NULL, NULL, NULL, NULL)"));
    hear(heard, "run_statement",
         statement("local", "SELECT i, f, s, b, n, 1e999 AS inf, -1e999 AS ninf FROM t"));
    hear(heard, "run_statement", statement("staging", "CREATE TABLE u (a INT)"));
    hear(heard, "run_statement", statement("local", "SELEC oops"));
    const auto roots =
        hear(heard, "browse_schema", Json{{"connectionId", "local"}, {"path", Json::array()}});
    Json table_path = Json::array();
    for (const auto& root : roots.value.is_array() ? roots.value : Json::array()) {
      const Json path = Json::array({root["id"]});
      if (root.value("name", "") == "t") table_path = path;
      const auto children =
          hear(heard, "browse_schema", Json{{"connectionId", "local"}, {"path", path}});
      for (const auto& child : children.value.is_array() ? children.value : Json::array())
        if (child.value("name", "") == "t") table_path = Json::array({root["id"], child["id"]});
    }
    EXPECT_FALSE(table_path.empty()) << "the table t is not in the explorer";
    hear(heard, "describe_object", Json{{"connectionId", "local"}, {"path", table_path}});
    hear(heard, "fetch_table_data",
         Json{{"connectionId", "local"},
              {"path", table_path},
              {"opts", {{"limit", 10}, {"offset", 0}, {"sort", nullptr}, {"filter", nullptr}}},
              {"queryToken", new_uuid_v4()}});
    hear(heard, "cancel_query", Json{{"queryToken", "none running"}});
    hear(heard, "list_query_history", Json{{"connectionId", nullptr}, {"limit", 200}});
    hear(heard, "clear_query_history", Json::object());
    const std::string file = (dir_ / "export.csv").string();
    allowed_paths_.insert(file);
    hear(heard, "write_text_file", Json{{"path", file}, {"contents", "a,b\n"}});
    hear(heard, "discover_services",
         Json{{"targetHost", "127.0.0.1"}, {"ssh", nullptr}, {"sshSecret", nullptr}});
    hear(heard, "disconnect_connection", Json{{"id", "local"}});
    hear(heard, "delete_connection", Json{{"id", "tunnelled"}});
    hear(heard, "delete_ssh_host", Json{{"id", "h2"}});
    return heard;
  }
};

// What the page hears, against the table's answers (an error against AppError); `rewrite`
// stands for the back end's writer of an answer's text. Every command must have answered once.
Problems answer_problems(const std::vector<Heard>& heard,
                         const std::function<std::string(const Heard&)>& rewrite = nullptr) {
  Problems out;
  std::map<std::string, TsCommand> table;
  for (auto& c : commands_declared()) table.emplace(c.name, std::move(c));
  std::set<std::string> answered;
  for (const auto& h : heard) {
    const auto it = table.find(h.command);
    if (it == table.end()) {
      out.push_back(h.command + ": not in Commands");
      continue;
    }
    const Json v = rewrite ? Json::parse(rewrite(h)) : h.answer.value;
    std::string why;
    if (h.answer.ok) {
      if (fits(v, it->second.answer, why))
        answered.insert(h.command);
      else
        out.push_back(h.command + ": the answer does not fit " + canon(it->second.answer) + ": " +
                      why);
    } else if (!v.is_string() && !fits_named(v, "AppError", why)) {
      out.push_back(h.command + ": an error that is not an AppError: " + why);
    }
  }
  for (const auto& [name, c] : table)
    if (!answered.count(name)) out.push_back(name + ": no answer of it was held");
  return out;
}

// A result with a cell of every kind, in packed rows and in lists, as a result's answer is
// written.
std::string result_of_every_cell(bool packed) {
  using connectors::CellValue;
  const std::vector<CellValue> cells = {
      CellValue::null(),
      CellValue::boolean(true),
      CellValue::boolean(false),
      CellValue::integer(-7),
      CellValue::integer(int64_t{1} << 60),
      CellValue::unsigned_integer(std::numeric_limits<uint64_t>::max()),
      CellValue::integer_digits("123456789012345678901234567890"),
      CellValue::floating(0.1),
      CellValue::floating(std::numeric_limits<double>::quiet_NaN()),
      CellValue::floating(-std::numeric_limits<double>::infinity()),
      CellValue::decimal("1.50"),
      CellValue::text("t"),
      CellValue::bytes("\x01\x02"),
      CellValue::bytes_base64("AQI="),
      CellValue::json(Json{{"a", 1}}),
      *CellValue::json_text("[1,2.50]"),
  };
  connectors::QueryResult result;
  for (size_t i = 0; i < cells.size(); ++i)
    result.columns.push_back(
        {"c" + std::to_string(i), "t", i % 2 == 0 ? std::optional(true) : std::nullopt});
  if (packed) {
    connectors::PackedRows rows;
    for (const auto& c : cells) rows.add(c);
    rows.end_row();
    result.rows = connectors::ResultRows(std::move(rows));
  } else {
    result.rows = connectors::ResultRows::List{cells};
  }
  result.row_count = 1;
  return written(result);
}

TEST_F(WireCommands, TheTableNamesTheBackEndsCommands) {
  expect_none(table_problems(*commands::make_command_table(context_)));
}

TEST_F(WireCommands, EveryCommandReadsWhatThePageSends) {
  expect_none(argument_problems());
}

TEST_F(WireCommands, EveryCommandAnswersWhatThePageReads) {
  expect_none(answer_problems(run_every_command()));
  for (bool packed : {true, false}) {
    std::string why;
    EXPECT_TRUE(fits_named(Json::parse(result_of_every_cell(packed)), "QueryResult", why)) << why;
  }
  expect_every_alternative_written("CellValue");
}

// Faults a maintainer may slip in, each planted where it would stand, and each refused.
TEST_F(WireCommands, PlantedFaultsAreRefused) {
  {
    // The page's declaration leaves out a key the back end writes as null.
    PlantedTypes planted("  savedHostId: string | null;", "  savedHostId?: string;");
    EXPECT_TRUE(names(member_problems(), {"SshTunnelConfig.savedHostId", "optional"}));
  }
  {
    PlantedTypes planted("  sshTunnel: SshTunnelConfig | null;", "  sshTunnel?: SshTunnelConfig;");
    EXPECT_TRUE(names(member_problems(), {"ConnectionProfile.sshTunnel", "optional"}));
  }
  {
    PlantedTypes planted("  cancel_query: { args: { queryToken: string }; answer: boolean };\n",
                         "");
    EXPECT_TRUE(names(table_problems(*commands::make_command_table(context_)), {"commands"}));
  }
  {
    // The back end reads the token under another name than the page sends it.
    auto table = std::make_shared<commands::CommandTable>(*commands::make_command_table(context_));
    table->add("cancel_query", commands::RunMode::Sync, [](const Json& args) {
      commands::ArgReader a("cancel_query", args);
      QV_ARG(token, a.required("token", json::read_string));
      return commands::reply_bool(!token.empty() && false);
    });
    runtime::Runtime* rt = runtime_.get();
    std::unique_ptr<commands::Dispatcher> planted = std::make_unique<commands::CommandDispatcher>(
        table, [rt](std::function<void()> job) { return rt->commands().post(std::move(job)); });
    std::swap(dispatcher_, planted);
    const auto problems = argument_problems({"cancel_query"});
    std::swap(dispatcher_, planted);
    EXPECT_TRUE(names(problems, {"cancel_query", "`token`"}));
  }
  {
    // The packed rows' writer tags a byte string "Blob".
    auto blob = [](std::string text) {
      for (size_t at = text.find(R"("t":"Bytes")"); at != std::string::npos;
           at = text.find(R"("t":"Bytes")", at))
        text.replace(at, 11, R"("t":"Blob")");
      return text;
    };
    const auto heard = run_every_command();
    EXPECT_TRUE(names(answer_problems(heard,
                                      [&](const Heard& h) {
                                        return h.command == "run_statement" ? blob(h.answer.text)
                                                                            : h.answer.text;
                                      }),
                      {"run_statement", "Blob"}));
    std::string why;
    EXPECT_FALSE(fits_named(Json::parse(blob(result_of_every_cell(true))), "QueryResult", why));
  }
}

// ---- Every declaration of the file is held -------------------------------------------------

TEST(WireTypes, EveryDeclarationIsHeld) {
  std::set<std::string> held = {"Commands"};
  for (const auto& t : table_types()) held.emplace(t.name);
  for (const char* by_value :
       {"AppError", "ConnectorCapabilities", "ParsedConnectionString", "EnvironmentDefaults",
        "Environment", "EngineKind", "SslMode", "ObjectKind", "AiTask", "ThemePreference",
        "AiProvider", "SshAuthMethod", "ConnectionTarget", "CellValue", "ExecuteOutcome"})
    held.insert(by_value);
  // Every declaration a command's arguments or answer holds (the one not declared here is the
  // rows of a result, read where they lie in the answer's text).
  std::set<std::string> by_commands;
  for (const auto& c : commands_declared()) {
    held_by(c.args, by_commands);
    held_by(c.answer, by_commands);
  }
  by_commands.erase("ResultRows");
  held.insert(by_commands.begin(), by_commands.end());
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
