#pragma once
// PostgreSQL function calls judged by the server's own word: the volatility pg_proc gives each
// function of the database a run goes to. The PostgreSQL connector reads the catalogue once per
// database (and the names it lacks again, once, before a run), the SQL rule judges every call
// by it:
// - every function of that name (every overload, every schema unless the call names one)
//   IMMUTABLE or STABLE: the call reads;
// - a VOLATILE function of the server's own (pg_catalog, information_schema): reads only when
//   it is on a short list of volatile functions known only to read, else writes;
// - a function of an extension: reads only when it is on a short list of extension functions
//   known only to read, whatever its label (an extension may run SQL given as text under a
//   STABLE one), else writes;
// - a VOLATILE function of the user's own: left to the read-only transaction on read-only
//   profiles (StatementRisk::read_only_guarded), asks on staging and production;
// - attribute notation (t.f, (expr).f) calls f(t): judged over the functions of that name that
//   take one argument, their further ones having defaults, the server's own among them;
// - a function that runs SQL given as text, or one of the engine's known writing functions,
//   writes whatever its volatility says; a name pg_proc does not have writes;
// - but a function the connected login may not execute, even as a role it may become, reads
//   (its call can only fail, confirmed or not), and so does one of the server's own that
//   refuses every caller but a superuser when the login is none.
//
// Pure; any thread. A catalogue is immutable once built and shared.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "safety/risk.h"

namespace quorvane::safety {

enum class PgCallVerdict : uint8_t {
  Reads,
  UserVolatile,  // the user's own VOLATILE function: the read-only transaction stops its writes
  Writes,
};

// One row of pg_proc as the catalogue reads it.
struct PgFunction {
  std::string schema;
  std::string name;       // exactly as stored (case kept)
  char volatility = 'v';  // provolatile: 'i', 's' or 'v'
  bool system = false;    // in pg_catalog or information_schema, or a member of an extension
  int nargs = 0;
  std::string extension;  // the extension it belongs to (pg_depend 'e'); empty when none
  int ndefaults = 0;      // pronargdefaults: the last ones may be left out
  // The argument types as pg_type names, "," between them (pronargs of them): an extension's
  // function is known by its name and these, as the extension's script defines it.
  std::string args;
  // The connected login, or a role it may become, may execute it (has_function_privilege).
  bool executable = true;
  // The connected login, or a role it may become, is a superuser.
  bool superuser = true;
};

class PgFunctionCatalogue {
 public:
  PgFunctionCatalogue() = default;
  // `base` brought up to date for `names`: the functions called one of them are those of
  // `fresh` (none where `fresh` has none), every other name is looked up in `base`.
  PgFunctionCatalogue(std::shared_ptr<const PgFunctionCatalogue> base,
                      const std::vector<std::string>& names, const PgFunctionCatalogue& fresh);

  void add(const PgFunction& f);
  // How many functions were added to it (not counting its base's).
  size_t size() const { return count_; }

  // The worst verdict over the functions called `name` (in `schema`, or in any schema when
  // `schema` is empty); nullopt when there is none.
  std::optional<PgCallVerdict> call(std::string_view schema, std::string_view name) const;
  // The worst verdict over the functions called `name` in any schema that one argument calls
  // (the others having defaults), as attribute notation (`t.name`, `(expr).name`) does;
  // nullopt when there is none.
  std::optional<PgCallVerdict> attribute(std::string_view name) const;

  // The verdict on one function.
  static PgCallVerdict verdict(const PgFunction& f);

 private:
  struct Entry {
    std::string schema;
    PgCallVerdict verdict;
    bool one_argument;  // callable with one argument
  };
  // The functions called `name`, its own (maybe none) before its base's; nullptr when neither
  // has the name.
  const std::vector<Entry>* entries(const std::string& name) const;

  std::unordered_map<std::string, std::vector<Entry>> by_name_;
  std::shared_ptr<const PgFunctionCatalogue> base_;
  size_t count_ = 0;
};

// The SQL rule on PostgreSQL text with every function call judged by `functions`. The names
// the text calls (every name before "(" where a call can stand, found or not, and every name
// attribute notation may call) are appended to `called` (once each), so that the caller can
// read them again and judge again by what the server has now; a name before "(" that the
// catalogue lacks counts as writing.
SqlRun assess_pg_run(std::string_view text, const PgFunctionCatalogue& functions,
                     std::vector<std::string>* called);
RiskAssessment assess_pg(std::string_view text, const PgFunctionCatalogue& functions,
                         std::vector<std::string>* called);

// Whether a profile marked read-only refuses the text: some statement may write in a way the
// engine's read-only session does not stop.
bool refused_on_read_only(const RiskAssessment& risk);

}  // namespace quorvane::safety
