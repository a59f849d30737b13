import { describe, expect, it } from "vitest";
import type { EngineKind } from "../../api/types";
import { scanRulesFor, splitStatements, statementAtOffset } from "./statements";

const texts = (sql: string, engine: EngineKind = "postgres") => splitStatements(sql, scanRulesFor(engine)).map((s) => s.text);

// The same cases as the back end's splitter table: the cursor and the server cut alike.
describe("splitStatements follows the back end's cuts", () => {
  const cases: Array<[string, string, EngineKind, string[]]> = [
    ["two terminated", "SELECT 1; SELECT 2;", "postgres", ["SELECT 1", "SELECT 2"]],
    ["only semicolons and blanks", " ; ;\n;\t", "postgres", []],
    ["empty", "", "postgres", []],
    ["unterminated last", "SELECT 1;\n  SELECT 2  ", "postgres", ["SELECT 1", "SELECT 2"]],
    ["semicolon in single quotes", "SELECT 'a;b'; SELECT 2", "postgres", ["SELECT 'a;b'", "SELECT 2"]],
    ["semicolon in double quotes", 'SELECT "a;b" FROM t; X', "postgres", ['SELECT "a;b" FROM t', "X"]],
    ["semicolon in back quotes", "SELECT `a;b`; X", "mysql", ["SELECT `a;b`", "X"]],
    ["after doubled quote", "SELECT 'it''s;'; X", "postgres", ["SELECT 'it''s;'", "X"]],
    ["doubled double quote", 'SELECT "a"";"; X', "postgres", ['SELECT "a"";"', "X"]],
    ["backslash-escaped quote on mysql", "SELECT 'a\\';b'; X", "mysql", ["SELECT 'a\\';b'", "X"]],
    ["backslash-escaped quote on clickhouse", "SELECT 'a\\';b'; X", "clickhouse", ["SELECT 'a\\';b'", "X"]],
    ["backslash ends postgres string", "SELECT 'C:\\'; DELETE FROM t", "postgres", ["SELECT 'C:\\'", "DELETE FROM t"]],
    ["backslash ends sqlite string", "SELECT 'C:\\'; DELETE FROM t", "sqlite", ["SELECT 'C:\\'", "DELETE FROM t"]],
    ["backslash keeps mysql string open", "SELECT 'C:\\'; DELETE FROM t", "mysql", ["SELECT 'C:\\'; DELETE FROM t"]],
    ["backslash means nothing in double quotes", 'SELECT "a\\"; X', "mysql", ['SELECT "a\\"', "X"]],
    ["line comment stays with next statement", "SELECT 1; -- a;b\nSELECT 2", "postgres", ["SELECT 1", "-- a;b\nSELECT 2"]],
    ["carriage return does not end a line comment", "SELECT 1 -- a\r; b\nX", "postgres", ["SELECT 1 -- a\r; b\nX"]],
    ["block comment", "SELECT /* ; */ 1; X", "postgres", ["SELECT /* ; */ 1", "X"]],
    ["block comments do not nest", "/* /* */ ; X */", "postgres", ["/* /* */", "X */"]],
    ["comment only piece", "SELECT 1; -- done", "postgres", ["SELECT 1", "-- done"]],
    ["untagged dollar body", "CREATE FUNCTION f() AS $$ BEGIN x; y; END $$; SELECT 1", "postgres",
      ["CREATE FUNCTION f() AS $$ BEGIN x; y; END $$", "SELECT 1"]],
    ["tagged dollar body", "CREATE FUNCTION f() AS $body$ BEGIN x; y; END $body$; SELECT 1", "postgres",
      ["CREATE FUNCTION f() AS $body$ BEGIN x; y; END $body$", "SELECT 1"]],
    ["tagged body holding $$ and another tag", "DO $f$ BEGIN PERFORM $$;$$; PERFORM $g$;$g$; END $f$; X", "postgres",
      ["DO $f$ BEGIN PERFORM $$;$$; PERFORM $g$;$g$; END $f$", "X"]],
    ["dollar parameter is not a quote", "SELECT $1; SELECT $2", "postgres", ["SELECT $1", "SELECT $2"]],
    ["dollar inside a name is not a quote", "SELECT a$b$c; X", "postgres", ["SELECT a$b$c", "X"]],
    ["lone dash slash dollar", "SELECT 1-2/3 $ ; X", "postgres", ["SELECT 1-2/3 $", "X"]],
    ["unclosed single quote swallows rest", "SELECT 'abc; SELECT 2; SELECT 3", "postgres", ["SELECT 'abc; SELECT 2; SELECT 3"]],
    ["unclosed block comment", "SELECT 1 /* ; x", "postgres", ["SELECT 1 /* ; x"]],
    ["unclosed tagged body", "DO $t$ a; b", "postgres", ["DO $t$ a; b"]],
    ["trailing lone quote char", "SELECT 1; '", "postgres", ["SELECT 1", "'"]],
    ["trailing backslash in string", "SELECT '\\", "mysql", ["SELECT '\\"]],
    ["unicode white space trimmed", "\u00a0\u2003SELECT 'é;ü'\u3000;\u2028X\u0085", "postgres", ["SELECT 'é;ü'", "X"]],
    ["byte-order mark is not white space", "\ufeffX;", "postgres", ["\ufeffX"]],
    ["hash comment on mysql", "SELECT 1 # it's; odd\nDELETE FROM t; X", "mysql", ["SELECT 1 # it's; odd\nDELETE FROM t", "X"]],
    ["hash is no comment on postgres", "SELECT '#'; SELECT 1 # 2; X", "postgres", ["SELECT '#'", "SELECT 1 # 2", "X"]],
    ["multi-byte after backslash", "SELECT '\\é;'; X", "mysql", ["SELECT '\\é;'", "X"]],
    ["astral character after backslash", "SELECT '\\😀;'; X", "mysql", ["SELECT '\\😀;'", "X"]],
  ];
  it.each(cases)("%s", (_name, sql, engine, expected) => {
    expect(texts(sql, engine)).toEqual(expected);
  });

  it("records where each piece starts before trimming and where its semicolon is", () => {
    expect(splitStatements("SELECT 1;\n  SELECT 2  ")).toEqual([
      { text: "SELECT 1", start: 0, end: 8 },
      { text: "SELECT 2", start: 9, end: 22 },
    ]);
  });

  it("splits a 1 MB text in one pass", () => {
    const statement = "SELECT 'x;y', \"a\" FROM t /* c; */ WHERE $$;$$ = 1;\n";
    const sql = statement.repeat(Math.ceil((1 << 20) / statement.length));
    expect(splitStatements(sql)).toHaveLength(Math.ceil((1 << 20) / statement.length));
    const body = `DO $t$${"a;".repeat(1 << 19)}$t$; X`;
    expect(texts(body)).toHaveLength(2);
  });
});

describe("statementAtOffset", () => {
  const two = "SELECT 1;SELECT 2";
  const cases: Array<[string, string, number, string]> = [
    ["offset on the first statement's semicolon", two, 8, "SELECT 1"],
    ["offset directly after the semicolon", two, 9, "SELECT 2"],
    ["offset at the very start", two, 0, "SELECT 1"],
    ["statement, semicolon and a blank tail, offset at the end", "SELECT 1;  \n ", 13, "SELECT 1"],
    ["only semicolons and blanks: the whole text trimmed", " ; ;\n ", 2, "; ;"],
    ["empty text", "", 0, ""],
    // A stray ";" line between two statements must not run the one below the cursor.
    ["cursor on a stray semicolon line picks the statement above", "SELECT 1;\n;\nSELECT 2;\nSELECT 3", 10, "SELECT 1"],
    ["blank piece before every statement picks the first", ";;  SELECT 1; SELECT 2", 1, "SELECT 1"],
    ["cursor in a trailing blank piece after a last statement", "SELECT 1; SELECT 2;\n\n", 21, "SELECT 2"],
    ["leading blanks belong to the statement after them", "SELECT 1;\n\n  SELECT 2", 10, "SELECT 2"],
    ["inside a dollar body", "SELECT 1; DO $$ a; b $$; SELECT 2", 17, "DO $$ a; b $$"],
  ];
  it.each(cases)("%s", (_name, sql, offset, expected) => {
    expect(statementAtOffset(sql, offset)).toBe(expected);
  });

  it("uses the engine's quoting rules", () => {
    const sql = "SELECT 'C:\\'; DELETE FROM t";
    expect(statementAtOffset(sql, 2, scanRulesFor("sqlite"))).toBe("SELECT 'C:\\'");
    expect(statementAtOffset(sql, 2, scanRulesFor("mysql"))).toBe(sql);
  });
});
