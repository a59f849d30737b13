import { describe, expect, test } from "vitest";
import type { QueryResult, StatementRange } from "../../api/types";
import type { ObjectTab, QueryTab } from "../../stores/tab-store";
import {
  explainChoice,
  historyLine,
  historyStatusColour,
  messagesView,
  resultsView,
  runHint,
} from "./bottom-panel-logic";

const result = (notices: string[] = []): QueryResult => ({
  columns: [{ name: "a", dataType: "int", nullable: null }],
  rows: [[{ t: "Int", v: 1 }]],
  rowCount: 1,
  rowsAffected: null,
  durationMs: 3,
  truncated: false,
  notices,
});

const queryTab = (patch: Partial<QueryTab> = {}): QueryTab => ({
  id: "q",
  kind: "query",
  connectionId: "c",
  title: "Query 1",
  sql: "",
  isDirty: false,
  isRunning: false,
  queryToken: null,
  lastResult: null,
  lastError: null,
  pendingConfirmation: null,
  pendingAutoRun: false,
  database: null,
  ...patch,
});
const dataTab: ObjectTab = {
  id: "d",
  kind: "data",
  connectionId: "c",
  title: "t",
  path: ["t"],
  objectKind: "table",
};
const error = { code: "query", message: "no such table: x", hint: null };

describe("Results chooser", () => {
  test.each([
    ["no tab", null, "no-query-tab"],
    ["a data tab", dataTab, "no-query-tab"],
    ["running wins over an error", queryTab({ isRunning: true, lastError: error }), "running"],
    ["an error wins over a result", queryTab({ lastError: error, lastResult: result() }), "error"],
    ["a result", queryTab({ lastResult: result() }), "result"],
    ["nothing run yet", queryTab(), "hint"],
  ] as const)("%s", (_n, tab, kind) => expect(resultsView(tab).kind).toBe(kind));

  test("the run hint names the platform's key", () => {
    expect(runHint(true)).toBe("Run the query (⌘+Enter) to see results here.");
    expect(runHint(false)).toBe("Run the query (Ctrl+Enter) to see results here.");
  });
});

describe("Messages chooser", () => {
  test.each([
    ["no tab", null, { kind: "no-query-tab" }],
    ["a data tab", dataTab, { kind: "no-query-tab" }],
    ["no run", queryTab(), { kind: "none" }],
    ["a result without notices", queryTab({ lastResult: result() }), { kind: "none" }],
    [
      "notices",
      queryTab({ lastResult: result(["n1", "n2"]) }),
      { kind: "lines", error: null, notices: ["n1", "n2"] },
    ],
    [
      "an error keeps the last run's notices",
      queryTab({ lastError: error, lastResult: result(["n1"]) }),
      { kind: "lines", error: "no such table: x", notices: ["n1"] },
    ],
    [
      "an error alone",
      queryTab({ lastError: error }),
      { kind: "lines", error: "no such table: x", notices: [] },
    ],
  ] as const)("%s", (_n, tab, view) => expect(messagesView(tab)).toEqual(view));
});

describe("history line", () => {
  test.each([
    ["short stays", "SELECT 1", "SELECT 1"],
    ["white space collapses", "SELECT\n\t *\r\n  FROM   t", "SELECT * FROM t"],
    ["exactly 90 stays", "x".repeat(90), "x".repeat(90)],
    ["91 is cut to 89 and an ellipsis", "x".repeat(91), `${"x".repeat(89)}…`],
    [
      "10 KB with line breaks",
      "SELECT 1,\n".repeat(1000),
      `${"SELECT 1, ".repeat(9).slice(0, 89)}…`,
    ],
  ])("%s", (_n, statement, line) => expect(historyLine(statement)).toBe(line));

  test("status colours", () => {
    expect(historyStatusColour("success")).toBe("success");
    expect(historyStatusColour("cancelled")).toBe("warning");
    expect(historyStatusColour("error")).toBe("danger");
  });
});

describe("explainChoice: one statement, never the whole text", () => {
  const sql = "SELECT 1; DELETE FROM t";
  const one = (n: number) => [{ start: 0, end: n, textStart: 0, textEnd: n }];
  // The back end's ranges of each text a case may ask about.
  const answers: Record<string, StatementRange[]> = {
    [sql]: [
      { start: 0, end: 8, textStart: 0, textEnd: 8 },
      { start: 9, end: 23, textStart: 10, textEnd: 23 },
    ],
    "SELECT 1": one(8),
    "DELETE FROM t": one(13),
    "   ": [],
    "SELECT 2;": [{ start: 0, end: 8, textStart: 0, textEnd: 8 }],
    "SELECT ';'": one(10),
    // After a DELIMITER change one piece may read as two statements on its own.
    "DELIMITER //\nSELECT 1; SELECT 2//": [{ start: 13, end: 31, textStart: 13, textEnd: 31 }],
    "SELECT 1; SELECT 2": [
      { start: 0, end: 8, textStart: 0, textEnd: 8 },
      { start: 9, end: 18, textStart: 10, textEnd: 18 },
    ],
  };
  const read = async (text: string) => {
    const answer = answers[text];
    if (!answer) throw new Error(`unexpected text ${JSON.stringify(text)}`);
    return answer;
  };
  test.each([
    [
      "cursor on the SELECT",
      sql,
      { selection: "", cursorOffset: 3 },
      { kind: "statement", statement: "SELECT 1" },
    ],
    [
      "cursor on the DELETE",
      sql,
      { selection: "", cursorOffset: 15 },
      { kind: "statement", statement: "DELETE FROM t" },
    ],
    [
      "a selection of one statement",
      sql,
      { selection: "DELETE FROM t", cursorOffset: 0 },
      { kind: "statement", statement: "DELETE FROM t" },
    ],
    [
      "a selection of two statements is refused",
      sql,
      { selection: sql, cursorOffset: 0 },
      { kind: "several" },
    ],
    [
      "a blank selection explains the statement at the cursor",
      sql,
      { selection: "   ", cursorOffset: 3 },
      { kind: "statement", statement: "SELECT 1" },
    ],
    ["a blank text sends nothing", "   ", { selection: "", cursorOffset: 0 }, { kind: "nothing" }],
    ["no editor: one statement", "SELECT 2;", null, { kind: "statement", statement: "SELECT 2" }],
    ["no editor: several refused", sql, null, { kind: "several" }],
    [
      "a semicolon inside quotes does not split",
      "SELECT ';'",
      { selection: "", cursorOffset: 0 },
      { kind: "statement", statement: "SELECT ';'" },
    ],
    [
      "a piece that is two statements on its own is refused",
      "DELIMITER //\nSELECT 1; SELECT 2//",
      { selection: "", cursorOffset: 20 },
      { kind: "several" },
    ],
  ] as const)("%s", async (_n, text, editor, choice) =>
    expect(await explainChoice(read, text, editor)).toEqual(choice),
  );
});
