#pragma once
// A plain libpq connection of a test itself, for fixtures and for watching the server.

#include <libpq-fe.h>

#include <string>

namespace quorvane::testing {

class PgRaw {
 public:
  PgRaw(const std::string& host, const std::string& port, const std::string& user,
        const std::string& password, const std::string& db) {
    const char* k[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* v[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(),
                       db.c_str(),   "disable",    nullptr};
    conn_ = PQconnectdbParams(k, v, 0);
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgRaw() { PQfinish(conn_); }
  PgRaw(const PgRaw&) = delete;
  PgRaw& operator=(const PgRaw&) = delete;
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }
  // Runs one text; returns the first value of the last result ("" when there is none or it is
  // null), or "ERROR: ..." on failure.
  std::string run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out;
    const auto st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
      out = PQgetvalue(r, 0, 0);
    else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
      out = std::string("ERROR: ") + PQresultErrorMessage(r);
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_ = nullptr;
};

}  // namespace quorvane::testing
