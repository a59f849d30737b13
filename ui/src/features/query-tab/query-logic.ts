// The query tab's decisions that need no editor: which text a run sends, whether a tab may run,
// the templates and the formatter's settings per engine.
import type { FormatOptionsWithLanguage } from "sql-formatter";
import type { ConnectionProfile, EngineKind } from "../../api/types";
import { SQL_ENGINES } from "../../lib/labels";
import { trimBlanks } from "../../lib/blanks";
import {
  statementAtOffset,
  type EditorSnapshot,
  type StatementReader,
} from "../../lib/statement-at-cursor";

export const isSqlEngine = (engine: EngineKind) => SQL_ENGINES.includes(engine);

// PostgreSQL without a database in its target browses every database: a run needs one chosen.
export function isMultiDatabase(profile: ConnectionProfile): boolean {
  return profile.target.engine === "postgres" && !profile.target.database;
}

export function needsDatabase(profile: ConnectionProfile, database: string | null): boolean {
  return isMultiDatabase(profile) && !database;
}

// The text a run sends, or null when there is nothing to send: the given statement; else a
// non-blank selection exactly as selected; else the statement at the cursor, as the back end
// cuts the text (a text in which it finds none is sent trimmed, so the back end says why
// nothing runs); else (no editor yet) the whole text. A blank choice sends nothing.
export async function chooseStatement(
  read: StatementReader,
  sql: string,
  given: string | undefined,
  editor: EditorSnapshot | null,
): Promise<string | null> {
  let chosen: string;
  if (given !== undefined) chosen = given;
  else if (editor && editor.selection !== "") chosen = editor.selection;
  else if (editor)
    chosen = (await statementAtOffset(read, sql, editor.cursorOffset)) ?? trimBlanks(sql);
  else chosen = sql;
  return trimBlanks(chosen) === "" ? null : chosen;
}

export interface QueryTemplate {
  label: string;
  text: string;
}

const lines = (...parts: string[]) => parts.join("\n");
const SELECT_TOP = {
  label: "Select top 100",
  text: lines("SELECT *", "FROM my_table", "LIMIT 100;"),
};

export const queryTemplates: Readonly<Record<EngineKind, readonly QueryTemplate[]>> = {
  postgres: [
    SELECT_TOP,
    {
      label: "List tables in schema",
      text: lines(
        "SELECT table_name",
        "FROM information_schema.tables",
        "WHERE table_schema = 'public'",
        "ORDER BY table_name;",
      ),
    },
    { label: "Table size", text: "SELECT pg_size_pretty(pg_total_relation_size('my_table'));" },
    {
      label: "Running queries",
      text: lines(
        "SELECT pid, now() - query_start AS duration, state, query",
        "FROM pg_stat_activity",
        "WHERE state <> 'idle'",
        "ORDER BY duration DESC;",
      ),
    },
  ],
  mysql: [
    SELECT_TOP,
    { label: "Show tables", text: "SHOW TABLES;" },
    { label: "Table status", text: "SHOW TABLE STATUS LIKE 'my_table';" },
    { label: "Process list", text: "SHOW FULL PROCESSLIST;" },
  ],
  sqlite: [
    SELECT_TOP,
    {
      label: "List tables",
      text: "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;",
    },
    { label: "Table info", text: "PRAGMA table_info(my_table);" },
    { label: "Integrity check", text: "PRAGMA integrity_check;" },
  ],
  clickhouse: [
    SELECT_TOP,
    {
      label: "List tables",
      text: "SELECT name, engine FROM system.tables WHERE database = currentDatabase();",
    },
    {
      label: "Table size",
      text: "SELECT formatReadableSize(total_bytes) FROM system.tables WHERE name = 'my_table';",
    },
  ],
  redis: [
    { label: "Get a key", text: "GET mykey" },
    { label: "Scan keys", text: "SCAN 0 MATCH * COUNT 100" },
    { label: "Server info", text: "INFO server" },
    { label: "Key TTL", text: "TTL mykey" },
  ],
  mongodb: [
    { label: "Find (limit 100)", text: "db.my_collection.find({})" },
    { label: "Count documents", text: "db.my_collection.countDocuments({})" },
    {
      label: "Aggregate",
      text: 'db.my_collection.aggregate([{ "$match": {} }, { "$limit": 100 }])',
    },
  ],
};

const DIALECTS: Partial<Record<EngineKind, FormatOptionsWithLanguage["language"]>> = {
  postgres: "postgresql",
  mysql: "mysql",
  sqlite: "sqlite",
  clickhouse: "sql",
};

// null for engines without the Format button.
export function formatterOptions(engine: EngineKind): FormatOptionsWithLanguage | null {
  const language = DIALECTS[engine];
  if (!language) return null;
  return {
    language,
    tabWidth: 2,
    useTabs: false,
    keywordCase: "upper",
    identifierCase: "preserve",
    dataTypeCase: "preserve",
    functionCase: "preserve",
    indentStyle: "standard",
    logicalOperatorNewline: "before",
    expressionWidth: 50,
    linesBetweenQueries: 1,
    denseOperators: false,
    newlineBeforeSemicolon: false,
  };
}
