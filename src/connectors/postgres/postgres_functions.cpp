// The functions of a database as pg_proc gives them, read once per database for the risk check
// (and the names a text calls that they lack, once more before it is judged), and the judgement
// of a run's text by them.
#include <fmt/format.h>

#include "connectors/postgres/postgres_connector.h"

namespace quorvane::connectors::postgres {

namespace {

// More names than this in one text are not read again: they count as writing.
constexpr size_t kMaxNamesReadAgain = 64;

constexpr const char* kFunctionsSql =
    "SELECT n.nspname, p.proname, p.provolatile, p.pronargs::text, "
    "(n.nspname IN ('pg_catalog', 'information_schema') OR EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND "
    "d.objid = p.oid AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND "
    "d.deptype = 'e'))::text FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
    "p.pronamespace";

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
  std::vector<std::string> missing;
  auto first = judge(**catalogue, &missing);
  // A name the catalogue lacks may be a function made since it was read: read those names
  // once more, and judge again; a name still missing counts as writing.
  std::erase_if(missing, [](const std::string& n) { return n.find('\0') != std::string::npos; });
  if (missing.empty()) return first;
  if (missing.size() > kMaxNamesReadAgain) missing.resize(kMaxNamesReadAgain);
  std::string sql_again = std::string(kFunctionsSql) + " WHERE p.proname IN (";
  for (size_t i = 0; i < missing.size(); ++i)
    sql_again += fmt::format("{}${}", i == 0 ? "" : ", ", i + 1);
  sql_again += ")";
  auto pool = pool_for(database);
  if (!pool) return std::unexpected(std::move(pool.error()));
  safety::PgFunctionCatalogue found;
  if (auto read = add_functions(**pool, sql_again, missing, found); !read)
    return std::unexpected(std::move(read.error()));
  if (found.size() == 0) return first;
  auto updated = std::make_shared<safety::PgFunctionCatalogue>(**catalogue);
  updated->merge(found);
  {
    core::MutexLock lock(state_->mutex);
    state_->functions[database] = updated;
  }
  return judge(*updated, nullptr);
}

ConnectorResult<safety::SqlRun> PostgresConnector::assess_run(std::string_view sql,
                                                              const std::string& database) const {
  return judged(database,
                [sql](const safety::PgFunctionCatalogue& c, std::vector<std::string>* missing) {
                  return safety::assess_pg_run(sql, c, missing);
                });
}

ConnectorResult<safety::RiskAssessment> PostgresConnector::assess(
    std::string_view sql, const std::string& database) const {
  return judged(database,
                [sql](const safety::PgFunctionCatalogue& c, std::vector<std::string>* missing) {
                  return safety::assess_pg(sql, c, missing);
                });
}

std::optional<std::string> PostgresConnector::run_database(const ExecuteRequest& request) const {
  return state_->database ? state_->database : request.database;
}

std::string PostgresConnector::database_of(const ObjectPath& path) const {
  return split_path(path).first;
}

}  // namespace quorvane::connectors::postgres
