import { describe, expect, it } from "vitest";
import type { StatementRange } from "../api/types";
import { FakeBridge } from "../api/test-transport";
import {
  backEndReader,
  rangeAtOffset,
  statementAtOffset,
  type StatementReader,
} from "./statement-at-cursor";

// [start, end, textStart, textEnd] as the back end's statement_ranges answers them.
type Quad = [number, number, number, number];
const ranges = (...quads: Quad[]): StatementRange[] =>
  quads.map(([start, end, textStart, textEnd]) => ({ start, end, textStart, textEnd }));

// Answers the back end's ranges of each text of a case (and nothing else).
const fixedReader =
  (answers: Record<string, StatementRange[]>): StatementReader =>
  async (text) => {
    const answer = answers[text];
    if (!answer) throw new Error(`unexpected text ${JSON.stringify(text)}`);
    return answer;
  };

describe("the statement at the cursor is the back end's piece holding it", () => {
  const procedure = "CREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  DELETE FROM t;\nEND";
  const mariadb = `${procedure};\nSELECT 2;`;
  const delimiter = "DELIMITER $$\nSELECT 1$$\nDELIMITER ;\nSELECT 2;";
  const astral = "SELECT '😀é';\nSELECT '😀😀' AS x;";
  const cases: Array<[string, string, StatementRange[], number, string | null]> = [
    [
      "two statements, offset at the start",
      "SELECT 1;SELECT 2",
      ranges([0, 8, 0, 8], [9, 17, 9, 17]),
      0,
      "SELECT 1",
    ],
    [
      "offset on the first statement's semicolon",
      "SELECT 1;SELECT 2",
      ranges([0, 8, 0, 8], [9, 17, 9, 17]),
      8,
      "SELECT 1",
    ],
    [
      "offset directly after the semicolon",
      "SELECT 1;SELECT 2",
      ranges([0, 8, 0, 8], [9, 17, 9, 17]),
      9,
      "SELECT 2",
    ],
    [
      "on a semicolon after a blank",
      "SELECT 1 ;SELECT 2",
      ranges([0, 9, 0, 8], [10, 18, 10, 18]),
      9,
      "SELECT 1",
    ],
    [
      "a blank tail belongs to the last statement",
      "SELECT 1;  \n ",
      ranges([0, 8, 0, 8]),
      13,
      "SELECT 1",
    ],
    [
      "leading blanks belong to the statement after them",
      "SELECT 1;\n\n  SELECT 2",
      ranges([0, 8, 0, 8], [9, 21, 13, 21]),
      10,
      "SELECT 2",
    ],
    // A stray ";" line between two statements must not run the one below the cursor.
    [
      "a stray semicolon line picks the statement above",
      "SELECT 1;\n;\nSELECT 2",
      ranges([0, 8, 0, 8], [11, 20, 12, 20]),
      10,
      "SELECT 1",
    ],
    [
      "blank pieces before every statement pick the first",
      ";;  SELECT 1; SELECT 2",
      ranges([2, 12, 4, 12], [13, 22, 14, 22]),
      1,
      "SELECT 1",
    ],
    ["nothing but blanks and delimiters: nothing", " ; ;\n ", [], 2, null],
    ["empty text: nothing", "", [], 0, null],
    [
      "inside a MariaDB routine body: the whole routine",
      mariadb,
      ranges([0, 59, 0, 59], [60, 69, 61, 69]),
      mariadb.indexOf("DELETE"),
      procedure,
    ],
    [
      "on a DELIMITER line: the statement above",
      delimiter,
      ranges([13, 21, 13, 21], [36, 44, 36, 44]),
      delimiter.indexOf("MITER ;"),
      "SELECT 1",
    ],
    // UTF-16 offsets: each 😀 is two units, as the editor counts them.
    [
      "astral characters before the cursor",
      astral,
      ranges([0, 12, 0, 12], [13, 32, 14, 32]),
      astral.lastIndexOf(";"),
      "SELECT '😀😀' AS x",
    ],
    [
      "astral characters, offset directly after the first semicolon",
      astral,
      ranges([0, 12, 0, 12], [13, 32, 14, 32]),
      13,
      "SELECT '😀😀' AS x",
    ],
  ];
  it.each(cases)("%s", async (_name, text, answer, offset, expected) => {
    expect(await statementAtOffset(fixedReader({ [text]: answer }), text, offset)).toBe(expected);
  });

  it("cuts the astral case at code-unit offsets", () => {
    expect(astral.length).toBe(33);
    expect(rangeAtOffset(ranges([0, 12, 0, 12], [13, 32, 14, 32]), 31)?.textStart).toBe(14);
  });

  it("asks the back end with the tab's engine and the text as it is", async () => {
    const bridge = new FakeBridge().on("statement_ranges", () => ranges([0, 8, 0, 8]));
    expect(await statementAtOffset(backEndReader("mysql"), "SELECT 1", 3)).toBe("SELECT 1");
    expect(bridge.calls).toEqual([
      { name: "statement_ranges", args: { engine: "mysql", text: "SELECT 1" } },
    ]);
  });
});
