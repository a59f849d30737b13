// PostgreSQL functions by their volatility in pg_proc: the catalogue the SQL rule judges calls by.
#include "safety/risk_pg_functions.h"

#include <algorithm>
#include <unordered_set>

#include "safety/risk_sql.h"

namespace quorvane::safety {

namespace {

// VOLATILE functions of the server's own that only read: the clock, random numbers, sizes,
// positions and states the server reports, reads of large objects and server files. None takes
// SQL text, and none writes outside the transaction or keeps state in the session.
const std::unordered_set<std::string_view>& pg_volatile_reads() {
  // Consulted by verdict last, only for a system function in no extension whose pg_proc volatility
  // is neither 'i' nor 's': a name found here reads, any other such name writes. Lookup is exact
  // and case-sensitive, and the set holds views of string literals, which live for the whole
  // program.
  static const std::unordered_set<std::string_view> s = {"random",
                                                         "clock_timestamp",
                                                         "timeofday",
                                                         "gen_random_uuid",
                                                         "pg_sleep",
                                                         "pg_sleep_for",
                                                         "pg_sleep_until",
                                                         "lo_get",
                                                         "loread",
                                                         "lo_lseek",
                                                         "lo_lseek64",
                                                         "lo_tell",
                                                         "lo_tell64",
                                                         "lo_close",
                                                         "currval",
                                                         "lastval",
                                                         "current_query",
                                                         "pg_current_wal_lsn",
                                                         "pg_current_wal_insert_lsn",
                                                         "pg_current_wal_flush_lsn",
                                                         "pg_last_wal_receive_lsn",
                                                         "pg_last_wal_replay_lsn",
                                                         "pg_last_xact_replay_timestamp",
                                                         "pg_is_in_recovery",
                                                         "pg_is_wal_replay_paused",
                                                         "pg_get_wal_replay_pause_state",
                                                         "pg_database_size",
                                                         "pg_relation_size",
                                                         "pg_table_size",
                                                         "pg_indexes_size",
                                                         "pg_total_relation_size",
                                                         "pg_tablespace_size",
                                                         "pg_lock_status",
                                                         "pg_blocking_pids",
                                                         "pg_safe_snapshot_blocking_pids",
                                                         "pg_isolation_test_session_is_blocked",
                                                         "pg_notification_queue_usage",
                                                         "pg_control_checkpoint",
                                                         "pg_control_init",
                                                         "pg_control_recovery",
                                                         "pg_control_system",
                                                         "pg_stat_get_xact_blocks_fetched",
                                                         "pg_stat_get_xact_blocks_hit",
                                                         "pg_stat_get_xact_function_calls",
                                                         "pg_stat_get_xact_function_self_time",
                                                         "pg_stat_get_xact_function_total_time",
                                                         "pg_stat_get_xact_numscans",
                                                         "pg_stat_get_xact_tuples_deleted",
                                                         "pg_stat_get_xact_tuples_fetched",
                                                         "pg_stat_get_xact_tuples_hot_updated",
                                                         "pg_stat_get_xact_tuples_inserted",
                                                         "pg_stat_get_xact_tuples_returned",
                                                         "pg_stat_get_xact_tuples_updated",
                                                         "pg_stat_have_stats",
                                                         "pg_stat_get_recovery_prefetch",
                                                         "pg_sequence_last_value",
                                                         "pg_partition_tree",
                                                         "pg_partition_ancestors",
                                                         "pg_jit_available",
                                                         "pg_xact_status",
                                                         "txid_status",
                                                         "pg_xact_commit_timestamp",
                                                         "pg_xact_commit_timestamp_origin",
                                                         "pg_last_committed_xact",
                                                         "pg_get_multixact_members",
                                                         "pg_get_shmem_allocations",
                                                         "pg_get_backend_memory_contexts",
                                                         "pg_collation_actual_version",
                                                         "pg_database_collation_actual_version",
                                                         "pg_prepared_xact",
                                                         "pg_show_all_file_settings",
                                                         "pg_hba_file_rules",
                                                         "pg_ident_file_mappings",
                                                         "pg_show_replication_origin_status",
                                                         "pg_replication_origin_session_is_setup",
                                                         "pg_current_logfile",
                                                         "pg_get_wal_resource_managers",
                                                         "pg_ls_dir",
                                                         "pg_ls_logdir",
                                                         "pg_ls_waldir",
                                                         "pg_ls_tmpdir",
                                                         "pg_ls_archive_statusdir",
                                                         "pg_ls_logicalmapdir",
                                                         "pg_ls_logicalsnapdir",
                                                         "pg_ls_replslotdir",
                                                         "pg_stat_file",
                                                         "pg_read_file",
                                                         "pg_read_file_old",
                                                         "pg_read_binary_file",
                                                         "pg_export_snapshot",
                                                         "pg_stat_clear_snapshot",
                                                         "pg_stat_force_next_flush",
                                                         "currtid2"};
  return s;
}

// Functions of the server's own that anyone may execute but that refuse every caller who is no
// superuser, whatever they are given.
const std::unordered_set<std::string_view>& pg_superuser_only() {
  // Matched only for a system function in no extension, and only when the login is no superuser
  // (f.superuser false); a superuser's call of these names falls through to the rules below.
  static const std::unordered_set<std::string_view> s = {
      "pg_rotate_logfile_old", "pg_stop_making_pinned_objects", "pg_import_system_collations"};
  return s;
}

// Functions that run SQL given as text, which no check can see into, whatever pg_proc says of
// them (ts_rewrite's query form is VOLATILE, but its other overload is IMMUTABLE).
const std::unordered_set<std::string_view>& pg_sql_text_functions() {
  // Checked before the extension and volatility rules, so a name here writes whatever its schema,
  // extension or declared volatility.
  static const std::unordered_set<std::string_view> s = {
      "ts_rewrite", "ts_stat", "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema",
      "connectby"};
  return s;
}

// Functions of the contrib extensions that only compute: UUIDs, random bytes, hashes, string
// similarity, and the reading functions of hstore, ltree, cube, intarray and unaccent. Keyed
// by extension, name and argument types as the extension's script defines them: another
// extension may bring a function of the same name, and an administrator may add a function to
// an extension (ALTER EXTENSION … ADD FUNCTION) or overload one, and neither is the
// extension's own. None takes SQL text, writes or keeps state in the session; each is called
// on a read-only and a production profile in the tests.
const std::unordered_set<std::string_view>& pg_extension_reads() {
  // verdict builds the key as extension "." name "(" args ")" from the catalogue row, so a match
  // needs the exact argument type list with no blanks: pg_trgm's similarity with args "text,text"
  // reads, while the same name with other args, or under another extension, writes.
  static const std::unordered_set<std::string_view> s = {
      "uuid-ossp.uuid_generate_v1()",
      "uuid-ossp.uuid_generate_v1mc()",
      "uuid-ossp.uuid_generate_v3(uuid,text)",
      "uuid-ossp.uuid_generate_v4()",
      "uuid-ossp.uuid_generate_v5(uuid,text)",
      "uuid-ossp.uuid_nil()",
      "uuid-ossp.uuid_ns_dns()",
      "uuid-ossp.uuid_ns_url()",
      "uuid-ossp.uuid_ns_oid()",
      "uuid-ossp.uuid_ns_x500()",
      "pgcrypto.gen_random_bytes(int4)",
      "pgcrypto.gen_random_uuid()",
      "pgcrypto.gen_salt(text)",
      "pgcrypto.gen_salt(text,int4)",
      "pgcrypto.crypt(text,text)",
      "pgcrypto.digest(text,text)",
      "pgcrypto.digest(bytea,text)",
      "pgcrypto.hmac(text,text,text)",
      "pgcrypto.hmac(bytea,bytea,text)",
      "pg_trgm.similarity(text,text)",
      "pg_trgm.word_similarity(text,text)",
      "pg_trgm.strict_word_similarity(text,text)",
      "pg_trgm.show_trgm(text)",
      "fuzzystrmatch.levenshtein(text,text)",
      "fuzzystrmatch.levenshtein(text,text,int4,int4,int4)",
      "fuzzystrmatch.levenshtein_less_equal(text,text,int4)",
      "fuzzystrmatch.levenshtein_less_equal(text,text,int4,int4,int4,int4)",
      "fuzzystrmatch.soundex(text)",
      "fuzzystrmatch.difference(text,text)",
      "fuzzystrmatch.metaphone(text,int4)",
      "fuzzystrmatch.dmetaphone(text)",
      "fuzzystrmatch.dmetaphone_alt(text)",
      "hstore.akeys(hstore)",
      "hstore.avals(hstore)",
      "hstore.skeys(hstore)",
      "hstore.svals(hstore)",
      "hstore.exist(hstore,text)",
      "hstore.defined(hstore,text)",
      "hstore.fetchval(hstore,text)",
      "hstore.hstore_to_json(hstore)",
      "hstore.hstore_to_jsonb(hstore)",
      "hstore.hstore_to_array(hstore)",
      "hstore.each(hstore)",
      "ltree.nlevel(ltree)",
      "ltree.subpath(ltree,int4)",
      "ltree.subpath(ltree,int4,int4)",
      "ltree.subltree(ltree,int4,int4)",
      "ltree.index(ltree,ltree)",
      "ltree.index(ltree,ltree,int4)",
      "ltree.text2ltree(text)",
      "ltree.ltree2text(ltree)",
      "cube.cube_dim(cube)",
      "cube.cube_ll_coord(cube,int4)",
      "cube.cube_ur_coord(cube,int4)",
      "cube.cube_distance(cube,cube)",
      "cube.cube_is_point(cube)",
      "cube.cube_size(cube)",
      "intarray.icount(_int4)",
      "intarray.sort(_int4)",
      "intarray.sort(_int4,text)",
      "intarray.sort_asc(_int4)",
      "intarray.sort_desc(_int4)",
      "intarray.uniq(_int4)",
      "intarray.idx(_int4,int4)",
      "intarray.subarray(_int4,int4)",
      "intarray.subarray(_int4,int4,int4)",
      "unaccent.unaccent(text)",
      "unaccent.unaccent(regdictionary,text)",
      // Called from SQL it only fails: no PL/pgSQL function returns a language handler.
      "plpgsql.plpgsql_call_handler()",
  };
  return s;
}

// The verdict with the larger underlying value, a on a tie; call and attribute fold overloads with
// it, so the order of PgCallVerdict's enumerators ranks them.
PgCallVerdict worse(PgCallVerdict a, PgCallVerdict b) {
  return static_cast<uint8_t>(a) >= static_cast<uint8_t>(b) ? a : b;
}

}  // namespace

// The first rule that applies decides, so their order matters: refusal and superuser-only come
// before the writing lists, and the extension rule before volatility, which means an extension
// function declared IMMUTABLE but absent from pg_extension_reads still writes.
PgCallVerdict PgFunctionCatalogue::verdict(const PgFunction& f) {
  // The server refuses this login the call: it can only fail, as a confirmed run would.
  if (!f.executable) return PgCallVerdict::Reads;
  // For example pg_import_system_collations, a system function in no extension, reads for a login
  // without superuser and, for a superuser, goes on to the rules below.
  if (f.system && f.extension.empty() && !f.superuser && pg_superuser_only().contains(f.name))
    return PgCallVerdict::Reads;
  // A known writer or SQL-text function writes even inside an extension and even when pg_proc
  // declares it immutable.
  if (pg_sql_text_functions().contains(f.name) || sqlrisk::pg_known_writing(f.name))
    return PgCallVerdict::Writes;
  // For any function in an extension only the exact listing reads, so its volatility is never
  // consulted.
  if (!f.extension.empty())
    return pg_extension_reads().contains(f.extension + "." + f.name + "(" + f.args + ")")
               ? PgCallVerdict::Reads
               : PgCallVerdict::Writes;
  // pg_proc's provolatile codes: 'i' immutable and 's' stable read; what reaches the next line is
  // volatile or any other code.
  if (f.volatility == 'i' || f.volatility == 's') return PgCallVerdict::Reads;
  // A volatile function of the user's own is told apart from Writes by UserVolatile; only system
  // volatile functions are looked up in pg_volatile_reads.
  if (!f.system) return PgCallVerdict::UserVolatile;
  // random is listed and reads; any unlisted volatile builtin writes.
  return pg_volatile_reads().contains(f.name) ? PgCallVerdict::Reads : PgCallVerdict::Writes;
}

// Builds a layer over base that replaces the listed names only: each takes fresh's overloads, or
// an empty list when fresh lacks the name. An empty list still hides base, so entries finds it
// here and call and attribute answer nullopt; names not listed are looked up in base.
PgFunctionCatalogue::PgFunctionCatalogue(std::shared_ptr<const PgFunctionCatalogue> base,
                                         const std::vector<std::string>& names,
                                         const PgFunctionCatalogue& fresh)
    : base_(std::move(base)) {
  for (const std::string& name : names) {
    auto it = fresh.by_name_.find(name);
    // operator[] inserts the name even when fresh lacks it, which is what gives it the empty list.
    by_name_[name] = it != fresh.by_name_.end() ? it->second : std::vector<Entry>{};
  }
}

// Overloads of one name accumulate in its vector in the order added, and count_ rises by one per
// call, duplicates included.
void PgFunctionCatalogue::add(const PgFunction& f) {
  // No value of SQL is of type internal: a function taking one (a table-sample method, an
  // index access method's handler) is not called so.
  const bool internal = f.args == "internal" || f.args.starts_with("internal,");
  // At least one parameter and at most one without a default: nargs 3 with 2 defaults leaves 1
  // required, true; nargs 2 with none, false; nargs 0, false.
  const bool one_argument = f.nargs >= 1 && f.nargs - f.ndefaults <= 1 && !internal;
  // The verdict is computed once, here, from the row; later lookups only read it.
  by_name_[f.name].push_back(Entry{f.schema, verdict(f), one_argument});
  ++count_;
}

// This layer first, then each base in turn; nullptr only when no layer has the name. The first
// layer holding the name wins, even with an empty list.
const std::vector<PgFunctionCatalogue::Entry>* PgFunctionCatalogue::entries(
    const std::string& name) const {
  if (auto it = by_name_.find(name); it != by_name_.end()) return &it->second;
  return base_ ? base_->entries(name) : nullptr;
}

std::optional<PgCallVerdict> PgFunctionCatalogue::call(std::string_view schema,
                                                       std::string_view name) const {
  // entries takes a std::string key, so the view is copied for the lookup.
  const auto* found = entries(std::string(name));
  if (!found) return std::nullopt;
  std::optional<PgCallVerdict> out;
  // An empty schema takes every overload of the name, otherwise only those in that schema; the
  // first match sets out and later ones fold in with worse. A name with no overload in the schema
  // gives nullopt.
  for (const Entry& e : *found)
    if (schema.empty() || e.schema == schema) out = out ? worse(*out, e.verdict) : e.verdict;
  return out;
}

// Schema plays no part: every overload of the name, in any schema, that is callable with one
// argument counts; nullopt when the name is unknown or none of its overloads qualifies.
std::optional<PgCallVerdict> PgFunctionCatalogue::attribute(std::string_view name) const {
  const auto* found = entries(std::string(name));
  if (!found) return std::nullopt;
  std::optional<PgCallVerdict> out;
  // The server picks among them by the argument's type, which the text does not tell.
  for (const Entry& e : *found)
    if (e.one_argument) out = out ? worse(*out, e.verdict) : e.verdict;
  return out;
}

// True when some statement is mutating and not read_only_guarded; an assessment with no
// statements, or whose only mutating statements are guarded, is not refused.
bool refused_on_read_only(const RiskAssessment& risk) {
  return std::any_of(risk.statements.begin(), risk.statements.end(),
                     [](const StatementRisk& s) { return s.is_mutating && !s.read_only_guarded; });
}

}  // namespace quorvane::safety
