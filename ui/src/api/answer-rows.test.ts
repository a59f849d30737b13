import { describe, expect, test } from "vitest";
import {
  AnswerRows,
  forEachRow,
  holdRows,
  readRowsAnswer,
  setBytesReleaser,
  textBytes,
} from "./answer-rows";
import { ExactNumber, readAnswerText } from "./exact-json";

const RUN = ["value", "result", "rows"];
const bytes = (text: string) => new TextEncoder().encode(text);

const completed = (rows: string) =>
  `{"ok":true,"value":{"type":"completed","result":{"columns":[{"name":"a","dataType":"text","nullable":null}],"rows":${rows},"rowCount":2,"rowsAffected":null,"durationMs":1,"truncated":false,"notices":["n"]}}}`;

// The rows as plain values, for comparing with what JSON.parse makes of the same text.
function plain(answer: unknown): unknown {
  return JSON.parse(
    JSON.stringify(answer, (_, v) => (v instanceof ExactNumber ? `exact:${v.text}` : v)),
  );
}

describe("readRowsAnswer", () => {
  test.each([
    ["no rows", "[]"],
    ["blanks between tokens", ' [ [ {"t":"Int","v":1} ] ,\n [ {"t":"Null"} ] ] '],
    [
      "texts that look like row ends",
      '[[{"t":"Text","v":"],[\\"}]"}],[{"t":"Text","v":"a\\\\"},{"t":"Text","v":"\\\\\\""}]]',
    ],
    [
      "nested Json cells",
      '[[{"t":"Json","v":{"a":[1,[2,{"b":"]"}]],"c":{}}}],[{"t":"Json","v":[]}]]',
    ],
    ["a short row and an empty one", '[[{"t":"Bool","v":true},{"t":"Float","v":-1.5e-7}],[]]'],
    [
      "cells not in the writer's form",
      '[[{"v":1,"t":"Int"},{"t":"Text","v":"}"},{"t":"Int","v":2 }],[{"t":"Json","v":"x"},{"t":"Bool","v":false}]]',
    ],
  ])("%s: the same rows and the same answer as a whole read", async (_, rows) => {
    const text = completed(rows);
    const lazy = (await readRowsAnswer(bytes(text), RUN)) as {
      value: { result: { rows: AnswerRows } };
    };
    expect(lazy.value.result.rows).toBeInstanceOf(AnswerRows);
    expect(plain(lazy)).toEqual(plain(readAnswerText(text)));
  });

  // As the back end counts them: after each row's "]", from the first row's start.
  function rowEnds(text: string, rows: string[]): { at: number; ends: Uint32Array } {
    const at = text.indexOf('"rows":[') + '"rows":['.length; // all ASCII before it
    let end = 0;
    const ends = rows.map((row, i) => (end += (i ? 1 : 0) + bytes(row).length));
    return { at, ends: Uint32Array.from(ends) };
  }

  test("rows found from the ends the back end wrote read as those found by reading through", async () => {
    const rows = ['[{"t":"Text","v":"],[\\"}]"}]', '[{"t":"Int","v":1},{"t":"Null"}]', "[]"];
    const text = completed(`[${rows.join(",")}]`);
    const known = rowEnds(text, rows);
    const read = async (ends?: { at: number; ends: Uint32Array }) =>
      plain(await readRowsAnswer(bytes(text), RUN, ends));
    expect(await read(known)).toEqual(plain(readAnswerText(text)));
    // Ends that do not fit the bytes are not trusted: the rows are read through instead.
    for (const wrong of [
      { at: known.at + 1, ends: known.ends },
      { at: known.at, ends: known.ends.map((e, i) => (i === 0 ? e - 1 : e)) },
      { at: known.at, ends: known.ends.subarray(0, 2) },
      { at: known.at, ends: Uint32Array.from([...known.ends, known.ends[2] + 3]) },
    ])
      expect(await read(wrong)).toEqual(plain(readAnswerText(text)));
  });

  test("numbers a double cannot hold keep their digits in a row's Json cell", async () => {
    const text = completed(
      '[[{"t":"Json","v":{"n":9007199254740993}}],[{"t":"Int","v":"9007199254740993"}]]',
    );
    const rows = (
      (await readRowsAnswer(bytes(text), RUN)) as { value: { result: { rows: AnswerRows } } }
    ).value.result.rows;
    expect(rows.length).toBe(2);
    expect((rows.at(0)![0] as { v: { n: ExactNumber } }).v.n).toEqual(
      new ExactNumber("9007199254740993"),
    );
    expect(rows.at(-1)).toEqual([{ t: "Int", v: "9007199254740993" }]);
    expect(rows.at(2)).toBeUndefined();
    // A row drawn again is the same row: its cells are not made twice while it is in view.
    expect(rows.at(0)).toBe(rows.at(0));
  });

  test.each([
    ["an error", '{"ok":false,"error":{"code":"query","message":"no such table: t","hint":null}}'],
    [
      "a confirmation request",
      '{"ok":true,"value":{"type":"confirmationRequired","risk":{"rows":[1]},"environment":"production","connectionName":"p"}}',
    ],
    [
      "rows that are not lists of rows",
      '{"ok":true,"value":{"type":"completed","result":{"rows":[1,2]}}}',
    ],
  ])("%s is read as a whole", async (_, text) => {
    expect(await readRowsAnswer(bytes(text), RUN)).toEqual(readAnswerText(text));
  });

  test("a page of the data view keeps its rows as text at its own place", async () => {
    const text = '{"ok":true,"value":{"columns":[],"rows":[[{"t":"Int","v":7}]],"rowCount":null}}';
    const answer = (await readRowsAnswer(bytes(text), ["value", "rows"])) as {
      value: { rows: AnswerRows; rowCount: null };
    };
    expect(answer.value.rows.at(0)).toEqual([{ t: "Int", v: 7 }]);
    expect(answer.value.rowCount).toBeNull();
  });

  test("forEachRow visits plain and text rows alike, up to a limit", async () => {
    const text = completed('[[{"t":"Int","v":1}],[{"t":"Int","v":2}],[{"t":"Int","v":3}]]');
    const lazy = (
      (await readRowsAnswer(bytes(text), RUN)) as { value: { result: { rows: AnswerRows } } }
    ).value.result.rows;
    for (const rows of [
      lazy,
      [[{ t: "Int" as const, v: 1 }], [{ t: "Int" as const, v: 2 }], [{ t: "Int" as const, v: 3 }]],
    ]) {
      const seen: unknown[] = [];
      forEachRow(rows, (row, i) => seen.push([i, row[0]]), 2);
      expect(seen).toEqual([
        [0, { t: "Int", v: 1 }],
        [1, { t: "Int", v: 2 }],
      ]);
    }
  });
});

describe("holding and giving back", () => {
  const rowsOf = async (text: string) =>
    ((await readRowsAnswer(bytes(text), RUN)) as { value: { result: { rows: AnswerRows } } }).value
      .result.rows;

  test("the bytes go back once, when the last holder lets go; then the rows read as empty", async () => {
    const given: Uint8Array[] = [];
    setBytesReleaser((b) => given.push(b));
    try {
      const rows = await rowsOf(completed('[[{"t":"Int","v":1}],[{"t":"Int","v":2}]]'));
      const first = rows.hold();
      const second = holdRows(rows);
      first();
      first();
      expect(given).toHaveLength(0);
      expect(rows.at(1)).toEqual([{ t: "Int", v: 2 }]);
      second();
      expect(given).toHaveLength(1);
      expect(given[0].byteLength).toBeGreaterThan(0);
      expect(rows.at(0)).toBeUndefined();
      expect(rows.read(1)).toEqual([]);
      rows.hold()();
      expect(given).toHaveLength(1);
    } finally {
      setBytesReleaser(undefined);
    }
  });

  test("plain rows need no holding", () => {
    expect(() => holdRows([[{ t: "Null" }]])()).not.toThrow();
  });
});

describe("textBytes", () => {
  const step = 1 << 22;
  test.each([
    ["a short text", "abc"],
    ["multi-byte characters", "é€😀"],
    // A surrogate pair across the step boundary stays one character.
    ["a long text", `${"a".repeat(step - 1)}😀${"é".repeat(10)}`],
  ])("%s: the same bytes as one encoding", async (_, text) => {
    const out = await textBytes(text);
    const whole = new TextEncoder().encode(text);
    // Compared as a whole: an element-by-element comparison of megabytes takes minutes.
    expect(out.byteLength).toBe(whole.byteLength);
    expect(Buffer.compare(out, whole)).toBe(0);
  });
});
