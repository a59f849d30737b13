import { describe, expect, it } from "vitest";
import type { CellValue } from "../../api/types";
import { ExactNumber } from "../../api/exact-json";
import {
  base64ByteCount,
  cellCsvField,
  cellDisplayText,
  cellJsonValue,
  cellText,
  isNullCell,
  numberText,
} from "./cells";

type AnyCell = CellValue | { t: string; v?: unknown } | undefined;

describe("the four forms of each cell tag", () => {
  const cases: Array<[string, AnyCell, string, string, string, unknown]> = [
    // name, cell, display, text, csv, json
    ["missing", undefined, "NULL", "", "", null],
    ["Null", { t: "Null" }, "NULL", "", "", null],
    ["Bool true", { t: "Bool", v: true }, "true", "true", "true", true],
    ["Bool false", { t: "Bool", v: false }, "false", "false", "false", false],
    ["Int", { t: "Int", v: 42 }, "42", "42", "42", 42],
    [
      "Int at 2^53-1",
      { t: "Int", v: 9007199254740991 },
      "9007199254740991",
      "9007199254740991",
      "9007199254740991",
      9007199254740991,
    ],
    [
      "Int beyond 2^53 as digits",
      { t: "Int", v: "9007199254740993" },
      "9007199254740993",
      "9007199254740993",
      "9007199254740993",
      new ExactNumber("9007199254740993"),
    ],
    [
      "Int below -(2^53) as digits",
      { t: "Int", v: "-9223372036854775808" },
      "-9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775808",
      new ExactNumber("-9223372036854775808"),
    ],
    ["Float", { t: "Float", v: 1.5 }, "1.5", "1.5", "1.5", 1.5],
    [
      "Decimal",
      { t: "Decimal", v: "12345678901234567890.10" },
      "12345678901234567890.10",
      "12345678901234567890.10",
      "12345678901234567890.10",
      "12345678901234567890.10",
    ],
    ["Text", { t: "Text", v: "a,b" }, "a,b", "a,b", "a,b", "a,b"],
    ["empty Text is not NULL", { t: "Text", v: "" }, "", "", "", ""],
    [
      "markup stays text",
      { t: "Text", v: "<img src=x onerror=alert(1)>" },
      "<img src=x onerror=alert(1)>",
      "<img src=x onerror=alert(1)>",
      "<img src=x onerror=alert(1)>",
      "<img src=x onerror=alert(1)>",
    ],
    [
      "Bytes of 0",
      { t: "Bytes", v: "" },
      "<binary: 0 bytes, base64>",
      "<binary: 0 bytes, base64>",
      "",
      "",
    ],
    [
      "Bytes of 1",
      { t: "Bytes", v: "AQ==" },
      "<binary: 1 bytes, base64>",
      "<binary: 1 bytes, base64>",
      "AQ==",
      "AQ==",
    ],
    [
      "Bytes of 3",
      { t: "Bytes", v: "AP8Q" },
      "<binary: 3 bytes, base64>",
      "<binary: 3 bytes, base64>",
      "AP8Q",
      "AP8Q",
    ],
    [
      "Json object",
      { t: "Json", v: { a: [1, "x"], b: null } },
      '{"a":[1,"x"],"b":null}',
      '{"a":[1,"x"],"b":null}',
      '{"a":[1,"x"],"b":null}',
      { a: [1, "x"], b: null },
    ],
    ["Json string", { t: "Json", v: "s" }, '"s"', '"s"', '"s"', "s"],
    ["unknown tag", { t: "Interval", v: "1 day" }, "", "", "", null],
  ];
  it.each(cases)("%s", (_name, cell, display, text, csv, json) => {
    expect(cellDisplayText(cell)).toBe(display);
    expect(cellText(cell)).toBe(text);
    expect(cellCsvField(cell)).toBe(csv);
    expect(cellJsonValue(cell)).toEqual(json);
  });

  it("only a missing cell and tag Null are NULL", () => {
    expect(
      [undefined, null, { t: "Null" }, { t: "Text", v: "" }, { t: "Int", v: 0 }].map((c) =>
        isNullCell(c as AnyCell),
      ),
    ).toEqual([true, true, true, false, false]);
  });
});

describe("numberText", () => {
  const cases: Array<[unknown, string]> = [
    [1e21, "1e+21"],
    [1e20, "100000000000000000000"],
    [1e-7, "1e-7"],
    [0.000001, "0.000001"],
    [0.1 + 0.2, "0.30000000000000004"],
    [-0, "0"],
    [123456789012, "123456789012"],
    ["12345678901234567890", "12345678901234567890"],
    ["-98765432109876543210", "-98765432109876543210"],
    ["12a", ""],
  ];
  it.each(cases)("%j", (value, expected) => expect(numberText(value)).toBe(expected));
});

describe("base64ByteCount is the decoded length", () => {
  const cases: Array<[string, number]> = [
    ["", 0],
    ["AQ==", 1],
    ["AQI=", 2],
    ["AQID", 3],
    ["AQIDBA==", 4],
    [btoa("x".repeat(4096)), 4096],
  ];
  it.each(cases)("%s", (b64, n) => expect(base64ByteCount(b64)).toBe(n));
});
