#include "connectors/sql_runs.h"

#include <fmt/format.h>

namespace quorvane::connectors {

std::string page_count_sql(std::string_view table, const FetchOptions& options) {
  return fmt::format("SELECT COUNT(*) FROM {}{}", table, page_where(options.filter));
}

std::string page_select_sql(std::string_view table, const FetchOptions& options,
                            SqlDialect dialect) {
  std::string order;
  if (options.sort)
    order = fmt::format(" ORDER BY {} {}", quote_identifier(options.sort->column, dialect),
                        options.sort->direction == SortDirection::Asc ? "ASC" : "DESC");
  return fmt::format("SELECT * FROM {}{}{} LIMIT {} OFFSET {}", table, page_where(options.filter),
                     order, options.limit, options.offset);
}

ConnectorResult<QueryResult> nothing_to_send(std::string_view sql, SqlDialect dialect) {
  if (split_sql_statements(sql, dialect).empty())
    return std::unexpected(ConnectorError::invalid_input("no statement to execute"));
  QueryResult r;
  r.rows_affected = 0;
  return r;
}

std::optional<ConnectorError> refuse_driver_text(std::string_view what, std::string_view text,
                                                 bool non_empty) {
  if (text.find('\0') != std::string_view::npos)
    return ConnectorError::invalid_input(fmt::format("{} contains a NUL character", what));
  if (non_empty && text.empty())
    return ConnectorError::invalid_input(fmt::format("{} is empty", what));
  return std::nullopt;
}

std::optional<ConnectorError> refuse_path_text(const std::vector<std::string>& path) {
  for (const auto& name : path)
    if (auto e = refuse_driver_text("name", name)) return e;
  return std::nullopt;
}

std::optional<ConnectorError> refuse_page_text(const std::vector<std::string>& path,
                                               const FetchOptions& options) {
  if (auto bad = refuse_path_text(path)) return bad;
  if (options.filter)
    if (auto bad = refuse_driver_text("filter", *options.filter)) return bad;
  if (options.sort) return refuse_driver_text("sort column", options.sort->column);
  return std::nullopt;
}

void set_rows(QueryResult& result, RowsRead read, uint32_t max_rows) {
  result.columns = std::move(read.columns);
  result.rows = std::move(read.rows);
  result.row_count = read.received;
  result.truncated = max_rows != 0 && read.received > max_rows;
}

bool RunControl::arm(Stop stop) {
  core::MutexLock lock(mutex_);
  if (abandoned_ || (gate_ && !gate_->sending())) return false;
  stop_ = std::move(stop);
  return true;
}

bool RunControl::disarm() {
  Stop dropped;  // destroyed outside the lock: it may own the last reference to a handle
  core::MutexLock lock(mutex_);
  dropped = std::move(stop_);
  stop_ = nullptr;
  return abandoned_;
}

bool RunControl::abandoned() const {
  core::MutexLock lock(mutex_);
  return abandoned_;
}

void RunControl::interrupt() {
  Stop stop;
  {
    core::MutexLock lock(mutex_);
    abandoned_ = true;
    if (gate_) gate_->close();
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
}

}  // namespace quorvane::connectors
