import { describe, expect, it } from "vitest";
import { AnswerRows, readRowsAnswer, type ResultRows } from "../../api/answer-rows";
import { readAnswerText } from "../../api/exact-json";
import type { CellValue, QueryResult, ResultColumn } from "../../api/types";
import { cellDisplayText, cellText } from "./cells";
import {
  csvField,
  exportBaseName,
  jsonMemberNames,
  statusCount,
  toCsv,
  toJsonExport,
} from "./export";

const col = (name: string): ResultColumn => ({ name, dataType: "text", nullable: true });
const text = (v: string): CellValue => ({ t: "Text", v });

describe("toCsv", () => {
  const cases: Array<[string, ResultColumn[], CellValue[][], string]> = [
    ["header alone for zero rows", [col("id"), col("name")], [], "id,name"],
    [
      "CRLF between lines, none after the last",
      [col("a")],
      [[text("1")], [text("2")]],
      "a\r\n1\r\n2",
    ],
    ["header names quoted like fields", [col('a,"b"\n')], [], '"a,""b""\n"'],
    [
      "comma, quote, CR and LF quote a field",
      [col("v")],
      [[text("x,y")], [text('say "hi"')], [text("a\rb")], [text("a\nb")]],
      'v\r\n"x,y"\r\n"say ""hi"""\r\n"a\rb"\r\n"a\nb"',
    ],
    [
      "semicolons, tabs and blanks stay unquoted",
      [col("v")],
      [[text(";")], [text("\t")], [text("  x  ")]],
      "v\r\n;\r\n\t\r\n  x  ",
    ],
    [
      "NULL, a missing cell and an empty text are the same empty field",
      [col("a"), col("b"), col("c")],
      [[{ t: "Null" }, text("")]],
      "a,b,c\r\n,,",
    ],
    [
      "a formula-like text is written as it is",
      [col("f")],
      [[text("=1+1")], [text("+A1")], [text("@SUM(1)")]],
      "f\r\n=1+1\r\n+A1\r\n@SUM(1)",
    ],
    [
      "binary as its Base64 text, Json as quoted compact text",
      [col("b"), col("j")],
      [
        [
          { t: "Bytes", v: "AP8Q" },
          { t: "Json", v: { a: 1, b: "x" } },
        ],
      ],
      'b,j\r\nAP8Q,"{""a"":1,""b"":""x""}"',
    ],
    [
      "integers beyond 2^53 keep their digits",
      [col("n")],
      [[{ t: "Int", v: "9223372036854775807" }], [{ t: "Int", v: 7 }]],
      "n\r\n9223372036854775807\r\n7",
    ],
  ];
  it.each(cases)("%s", (_name, columns, rows, expected) =>
    expect(toCsv(columns, rows)).toBe(expected),
  );
});

describe("toJsonExport", () => {
  const cases: Array<[string, ResultColumn[], CellValue[][], string]> = [
    ["zero rows", [col("id")], [], "[]"],
    [
      "one row, members in column order, two-space indent",
      [col("b"), col("a")],
      [[{ t: "Int", v: 1 }, { t: "Null" }]],
      '[\n  {\n    "b": 1,\n    "a": null\n  }\n]',
    ],
    [
      "nested JSON stays nested",
      [col("j")],
      [[{ t: "Json", v: { x: [1, { y: [] }], z: {} } }]],
      '[\n  {\n    "j": {\n      "x": [\n        1,\n        {\n          "y": []\n        }\n      ],\n      "z": {}\n    }\n  }\n]',
    ],
    [
      "values of every tag",
      [col("b"), col("f"), col("d"), col("t"), col("x"), col("m")],
      [
        [
          { t: "Bool", v: true },
          { t: "Float", v: 0.5 },
          { t: "Decimal", v: "1.10" },
          text('q"\n'),
          { t: "Bytes", v: "AQ==" },
        ],
      ],
      '[\n  {\n    "b": true,\n    "f": 0.5,\n    "d": "1.10",\n    "t": "q\\"\\n",\n    "x": "AQ==",\n    "m": null\n  }\n]',
    ],
    [
      "integers beyond 2^53 are bare exact digits",
      [col("n"), col("s")],
      [
        [
          { t: "Int", v: "-9223372036854775808" },
          { t: "Int", v: 9007199254740991 },
        ],
      ],
      '[\n  {\n    "n": -9223372036854775808,\n    "s": 9007199254740991\n  }\n]',
    ],
    [
      "a repeated column name keeps both values",
      [col("id"), col("id")],
      [
        [
          { t: "Int", v: 1 },
          { t: "Int", v: 2 },
        ],
      ],
      '[\n  {\n    "id": 1,\n    "id_2": 2\n  }\n]',
    ],
    [
      "numeric and prototype names keep their place",
      [col("z"), col("0"), col("__proto__")],
      [[text("a"), text("b"), text("c")]],
      '[\n  {\n    "z": "a",\n    "0": "b",\n    "__proto__": "c"\n  }\n]',
    ],
  ];
  it.each(cases)("%s", (_name, columns, rows, expected) => {
    const out = toJsonExport(columns, rows);
    expect(out).toBe(expected);
    expect(() => JSON.parse(out)).not.toThrow();
  });

  const names: Array<[string[], string[]]> = [
    [
      ["id", "id", "id"],
      ["id", "id_2", "id_3"],
    ],
    [
      ["id", "id", "id_2"],
      ["id", "id_3", "id_2"],
    ],
    [
      ["a", "b"],
      ["a", "b"],
    ],
    [
      ["x", "x_2", "x", "x"],
      ["x", "x_2", "x_3", "x_4"],
    ],
  ];
  it.each(names)("member names of %j", (columns, expected) =>
    expect(jsonMemberNames(columns.map(col))).toEqual(expected),
  );
});

describe("Json cells keep object members in the order received, at every depth", () => {
  // The value as the server sent it, and its compact text: names that look like array indexes
  // stay where they were, in the cell, the copy and both exports.
  const cases: Array<[string, string]> = [
    ['{"b":1,"2":2,"a":3}', '{"b":1,"2":2,"a":3}'],
    ['{"x":{"10":"t","9":"n"}}', '{"x":{"10":"t","9":"n"}}'],
    [
      '[{"1":1,"0":0},{"z":{"2":[{"11":1,"3":{"b":0,"a":1}}],"1":null}}]',
      '[{"1":1,"0":0},{"z":{"2":[{"11":1,"3":{"b":0,"a":1}}],"1":null}}]',
    ],
    ['{ "7" : 12345678901234567890 , "3" : 1.5 }', '{"7":12345678901234567890,"3":1.5}'],
    ['{"b":1,"\\u0031":2}', '{"b":1,"1":2}'],
    ['{"4294967295":1,"0":2}', '{"4294967295":1,"0":2}'],
    ['{"__proto__":{"2":1,"1":2},"0":3}', '{"__proto__":{"2":1,"1":2},"0":3}'],
  ];
  const columns = [col("j"), col("n")];
  const rowsText = cases.map(([v]) => `[{"t":"Json","v":${v}},{"t":"Int","v":1}]`).join(",");
  const result = `{"columns":${JSON.stringify(columns)},"rows":[${rowsText}],"rowCount":${cases.length},"rowsAffected":null,"durationMs":1,"truncated":false,"notices":[]}`;
  const text = `{"ok":true,"value":${result}}`;
  // Read as the page reads a small answer (one text) and a large one (its bytes, row by row).
  const readings: Array<[string, () => Promise<ResultRows>]> = [
    ["one text", async () => (readAnswerText(text) as { value: QueryResult }).value.rows],
    [
      "rows left as bytes",
      async () => {
        const read = (await readRowsAnswer(new TextEncoder().encode(text), ["value", "rows"])) as {
          value: QueryResult;
        };
        expect(read.value.rows).toBeInstanceOf(AnswerRows);
        return read.value.rows;
      },
    ],
  ];
  it.each(readings)("%s", async (_name, read) => {
    const rows = await read();
    cases.forEach(([, shown], i) => {
      const cell = rows.at(i)![0];
      expect(cellDisplayText(cell)).toBe(shown);
      expect(cellText(cell)).toBe(shown);
    });
    const csv = cases.map(([, shown]) => `${csvField(shown)},1`);
    expect(toCsv(columns, rows)).toBe(["j,n", ...csv].join("\r\n"));
    const exported = toJsonExport(columns, rows);
    expect(() => JSON.parse(exported)).not.toThrow();
    // No case holds a blank inside a string: without its blanks the export is the compact text.
    expect(exported.replace(/\s+/g, "")).toBe(
      `[${cases.map(([, shown]) => `{"j":${shown},"n":1}`).join(",")}]`,
    );
    expect(exported).toContain(
      '    "j": {\n      "x": {\n        "10": "t",\n        "9": "n"\n      }\n    },',
    );
  });
});

describe("exportBaseName", () => {
  const cases: Array<[string, string]> = [
    ["Query 1", "Query_1"],
    ["  report.v2-final_x  ", "report.v2-final_x"],
    ["a / b \\ c", "a_b_c"],
    ["Ünïcode näme", "_n_code_n_me"],
    ["   ", "results"],
    ["", "results"],
    ["***", "_"],
  ];
  it.each(cases)("%j", (title, expected) => expect(exportBaseName(title)).toBe(expected));
});

describe("statusCount", () => {
  const cases: Array<[number | null, number | null, string]> = [
    [1234567, null, "1,234,567 rows"],
    [0, 5, "0 rows"],
    [null, 3, "3 rows affected"],
    [null, null, "OK"],
  ];
  it.each(cases)("rowCount %j, rowsAffected %j", (rowCount, rowsAffected, expected) =>
    expect(statusCount({ rowCount, rowsAffected })).toBe(expected),
  );
});
