// The functions of a database as pg_proc gives them, read once per database for the risk check
// (and the names a text calls, once more for every text judged), and the judgement of a run's
// text by them.
#include <fmt/format.h>

#include "connectors/postgres/postgres_connector.h"

namespace quorvane::connectors::postgres {

namespace {

// Every function with its volatility, whether it is the server's own (pg_catalog,
// information_schema, or a member of an extension), the extension it belongs to, how many of
// its arguments have defaults, its argument types by name (unqualified, so that the schema an
// extension was put in does not matter), whether the connected login or a role it may become
// (SET ROLE) may execute it, and whether one of those is a superuser.
constexpr const char* kFunctionsSql =
    "SELECT n.nspname, p.proname, p.provolatile, p.pronargs::text, e.extname IS NOT NULL OR "
    "n.nspname IN ('pg_catalog', 'information_schema'), coalesce(e.extname, ''), "
    "p.pronargdefaults::text, coalesce((SELECT pg_catalog.string_agg(t.typname::text, ',' "
    "ORDER BY a.o) FROM pg_catalog.unnest(p.proargtypes) WITH ORDINALITY AS a(t, o) JOIN "
    "pg_catalog.pg_type t ON t.oid = a.t), ''), "
    "EXISTS (SELECT FROM pg_catalog.pg_roles r WHERE pg_catalog.pg_has_role(r.oid, 'MEMBER') "
    "AND pg_catalog.has_function_privilege(r.oid, p.oid, 'EXECUTE')), EXISTS (SELECT FROM "
    "pg_catalog.pg_roles r WHERE r.rolsuper AND pg_catalog.pg_has_role(r.oid, 'MEMBER')) "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "LEFT JOIN LATERAL (SELECT x.extname FROM pg_catalog.pg_depend d JOIN "
    "pg_catalog.pg_extension x ON x.oid = d.refobjid WHERE d.classid = "
    "'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid AND d.refclassid = "
    "'pg_catalog.pg_extension'::pg_catalog.regclass AND d.deptype = 'e' LIMIT 1) e ON true";

// The text of a text[] literal holding `names`, each quoted with its quotes and backslashes
// escaped, so that no name is read as several.
std::string text_array(const std::vector<std::string>& names) {
  std::string out = "{";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

ConnectorResult<void> add_functions(PgPool& pool, const std::string& sql,
                                    const std::vector<std::string>& params,
                                    safety::PgFunctionCatalogue& into) {
  auto r = pool_query(pool, sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  const PGresult* res = r->get();
  for (int row = 0; row < PQntuples(res); ++row) {
    safety::PgFunction f;
    f.schema = PQgetvalue(res, row, 0);
    f.name = PQgetvalue(res, row, 1);
    f.volatility = PQgetvalue(res, row, 2)[0];
    f.nargs = std::atoi(PQgetvalue(res, row, 3));
    f.system = PQgetvalue(res, row, 4)[0] == 't';
    f.extension = PQgetvalue(res, row, 5);
    f.ndefaults = std::atoi(PQgetvalue(res, row, 6));
    f.args = PQgetvalue(res, row, 7);
    f.executable = PQgetvalue(res, row, 8)[0] == 't';
    f.superuser = PQgetvalue(res, row, 9)[0] == 't';
    into.add(f);
  }
  return {};
}

}  // namespace

ConnectorResult<std::shared_ptr<const safety::PgFunctionCatalogue>> PostgresConnector::functions_of(
    const std::string& database) const {
  {
    core::MutexLock lock(state_->mutex);
    if (auto it = state_->functions.find(database); it != state_->functions.end())
      return it->second;
  }
  auto pool = pool_for(database);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto catalogue = std::make_shared<safety::PgFunctionCatalogue>();
  if (auto read = add_functions(**pool, kFunctionsSql, {}, *catalogue); !read)
    return std::unexpected(std::move(read.error()));
  core::MutexLock lock(state_->mutex);
  state_->functions[database] = catalogue;
  return catalogue;
}

template <class Judge>
auto PostgresConnector::judged(const std::string& database, Judge judge) const
    -> ConnectorResult<decltype(judge(std::declval<const safety::PgFunctionCatalogue&>(),
                                      nullptr))> {
  auto catalogue = functions_of(database);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  std::vector<std::string> called;
  auto first = judge(**catalogue, &called);
  // Another session may have made, replaced or overloaded any of these since the catalogue was
  // read: the names the text calls are read again for every run, and the text judged by what
  // the server has now (a name it still lacks counts as writing).
  std::erase_if(called, [](const std::string& n) { return n.find('\0') != std::string::npos; });
  if (called.empty()) return first;
  auto pool = pool_for(database);
  if (!pool) return std::unexpected(std::move(pool.error()));
  safety::PgFunctionCatalogue fresh;
  if (auto read = add_functions(
          **pool, std::string(kFunctionsSql) + " WHERE p.proname = ANY ($1::pg_catalog.text[])",
          {text_array(called)}, fresh);
      !read)
    return std::unexpected(std::move(read.error()));
  const safety::PgFunctionCatalogue now(*catalogue, called, fresh);
  return judge(now, nullptr);
}

ConnectorResult<safety::SqlRun> PostgresConnector::assess_run(std::string_view sql,
                                                              const std::string& database) const {
  return judged(database,
                [sql](const safety::PgFunctionCatalogue& c, std::vector<std::string>* called) {
                  return safety::assess_pg_run(sql, c, called);
                });
}

ConnectorResult<safety::RiskAssessment> PostgresConnector::assess(
    std::string_view sql, const std::string& database) const {
  return judged(database,
                [sql](const safety::PgFunctionCatalogue& c, std::vector<std::string>* called) {
                  return safety::assess_pg(sql, c, called);
                });
}

std::optional<std::string> PostgresConnector::run_database(const ExecuteRequest& request) const {
  return state_->database ? state_->database : request.database;
}

std::string PostgresConnector::database_of(const ObjectPath& path) const {
  return split_path(path).first;
}

}  // namespace quorvane::connectors::postgres
