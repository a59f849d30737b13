import { describe, expect, it } from "vitest";
import { format } from "sql-formatter";
import type {
  ConnectionProfile,
  ConnectionTarget,
  EngineKind,
  StatementRange,
} from "../../api/types";
import { chooseStatement, formatterOptions, needsDatabase, queryTemplates } from "./query-logic";

describe("chooseStatement", () => {
  const sql = "SELECT 1;\nSELECT 2";
  // The back end's ranges of each text a case may ask about.
  const answers: Record<string, StatementRange[]> = {
    [sql]: [
      { start: 0, end: 8, textStart: 0, textEnd: 8 },
      { start: 9, end: 18, textStart: 10, textEnd: 18 },
    ],
    "DELETE FROM t": [{ start: 0, end: 13, textStart: 0, textEnd: 13 }],
    " SELECT 1; ": [{ start: 0, end: 9, textStart: 1, textEnd: 9 }],
    "  \n ": [],
    "": [],
    " ; ": [],
    "  ": [],
  };
  const read = async (text: string) => {
    const answer = answers[text];
    if (!answer) throw new Error(`unexpected text ${JSON.stringify(text)}`);
    return answer;
  };
  const cases: Array<
    [
      string,
      string,
      string | undefined,
      { selection: string; cursorOffset: number } | null,
      string | null,
    ]
  > = [
    [
      "a given statement wins over the editor",
      sql,
      "DELETE FROM t",
      { selection: "SELECT 1", cursorOffset: 0 },
      "DELETE FROM t",
    ],
    [
      "a selection is sent exactly as selected",
      sql,
      undefined,
      { selection: " SELECT 1; ", cursorOffset: 12 },
      " SELECT 1; ",
    ],
    [
      "a blank selection sends nothing",
      sql,
      undefined,
      { selection: "  \n ", cursorOffset: 0 },
      null,
    ],
    [
      "no selection: the statement at the cursor, trimmed",
      sql,
      undefined,
      { selection: "", cursorOffset: 11 },
      "SELECT 2",
    ],
    [
      "cursor directly after a semicolon runs the following statement",
      sql,
      undefined,
      { selection: "", cursorOffset: 9 },
      "SELECT 2",
    ],
    ["no editor yet: the whole text, both statements", sql, undefined, null, sql],
    ["an empty editor sends nothing", "", undefined, { selection: "", cursorOffset: 0 }, null],
    [
      "a text of blanks and semicolons sends its trimmed text",
      " ; ",
      undefined,
      { selection: "", cursorOffset: 0 },
      ";",
    ],
    ["no editor and a blank text sends nothing", "  ", undefined, null, null],
  ];
  it.each(cases)("%s", async (_name, text, given, editor, expected) => {
    expect(await chooseStatement(read, text, given, editor)).toBe(expected);
  });
});

const profile = (target: ConnectionTarget): ConnectionProfile => ({
  id: "p",
  name: "p",
  environment: "local",
  color: "#000",
  readOnly: false,
  aiEnabled: false,
  target,
  sshTunnel: null,
  createdAt: "",
  updatedAt: "",
});
const pg = (database: string | null) =>
  profile({
    engine: "postgres",
    host: "h",
    port: 5432,
    username: "u",
    database,
    sslMode: "prefer",
    peerAuth: null,
  });

describe("needsDatabase", () => {
  const cases: Array<[string, ConnectionProfile, string | null, boolean]> = [
    ["postgres without a database, none chosen", pg(null), null, true],
    ["postgres without a database, one chosen", pg(null), "shop", false],
    ["postgres with a database in its target", pg("shop"), null, false],
    ["postgres with an empty database text", pg(""), null, true],
    [
      "mysql without a database",
      profile({
        engine: "mysql",
        host: "h",
        port: 3306,
        username: "u",
        database: null,
        sslMode: "prefer",
        peerAuth: null,
      }),
      null,
      false,
    ],
    ["sqlite", profile({ engine: "sqlite", path: "/x.db" }), null, false],
  ];
  it.each(cases)("%s", (_n, p, database, expected) =>
    expect(needsDatabase(p, database)).toBe(expected),
  );
});

describe("templates", () => {
  it("lists each engine's labels in order", () => {
    const labels = Object.fromEntries(
      Object.entries(queryTemplates).map(([e, list]) => [e, list.map((t) => t.label)]),
    );
    expect(labels).toEqual({
      postgres: ["Select top 100", "List tables in schema", "Table size", "Running queries"],
      mysql: ["Select top 100", "Show tables", "Table status", "Process list"],
      sqlite: ["Select top 100", "List tables", "Table info", "Integrity check"],
      clickhouse: ["Select top 100", "List tables", "Table size"],
      redis: ["Get a key", "Scan keys", "Server info", "Key TTL"],
      mongodb: ["Find (limit 100)", "Count documents", "Aggregate"],
    });
    expect(queryTemplates.sqlite[0].text).toBe("SELECT *\nFROM my_table\nLIMIT 100;");
  });
});

describe("formatter per engine", () => {
  const cases: Array<[EngineKind, string, string]> = [
    [
      "postgres",
      "select a::int, $1 from t where x=1 and y=2;select 2",
      "SELECT\n  a::int,\n  $1\nFROM\n  t\nWHERE\n  x = 1\n  AND y = 2;\n\nSELECT\n  2",
    ],
    ["mysql", "select `a` from t limit 1", "SELECT\n  `a`\nFROM\n  t\nLIMIT\n  1"],
    ["sqlite", "select Name from T", "SELECT\n  Name\nFROM\n  T"],
    ["clickhouse", "select count() from t", "SELECT\n  count()\nFROM\n  t"],
  ];
  it.each(cases)("%s", (engine, input, expected) => {
    expect(format(input, formatterOptions(engine)!)).toBe(expected);
  });
  it("has no formatter for mongodb and redis", () => {
    expect(formatterOptions("mongodb")).toBeNull();
    expect(formatterOptions("redis")).toBeNull();
  });
});
