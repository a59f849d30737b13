import { describe, expect, it } from "vitest";
import {
  compactJson,
  ExactNumber,
  parseExactAnswer,
  parseExactJson,
  readAnswerText,
} from "./exact-json";

const cellsOf = (answer: unknown) =>
  (answer as { value: { rows: Array<Array<{ t: string; v?: unknown }>> } }).value.rows;
const answer = (...cells: string[]) =>
  `{"ok":true,"value":{"columns":[],"rows":[[${cells.join(",")}]],"rowCount":1}}`;

describe("numbers inside Json cells keep the server's digits", () => {
  // name, the cell's value as the server wrote it, its compact text in the grid
  const cases: Array<[string, string, string]> = [
    ["2^53 + 1", "9007199254740993", "9007199254740993"],
    ["int64 min", "-9223372036854775808", "-9223372036854775808"],
    [
      "uint64 max nested",
      '{"a":[18446744073709551615,{"b":-9007199254740993}]}',
      '{"a":[18446744073709551615,{"b":-9007199254740993}]}',
    ],
    ["a decimal longer than a double", "[0.10000000000000000001]", "[0.10000000000000000001]"],
    ["beyond a double's range", '{"x":1e400}', '{"x":1e400}'],
    ["negative zero", "[-0.0]", "[-0.0]"],
    [
      "safe numbers print as the engine does",
      '{"a":9007199254740991,"b":1.5,"c":1e+21,"d":0.30000000000000004,"e":1.0}',
      '{"a":9007199254740991,"b":1.5,"c":1e+21,"d":0.30000000000000004,"e":1}',
    ],
    [
      "blanks of the server's text are dropped",
      '{ "a" : [ 1 , 12345678901234567890 ] }',
      '{"a":[1,12345678901234567890]}',
    ],
    [
      "escaped strings beside the numbers",
      '{"q\\"k":"a\\\\b\\u00e9","n":12345678901234567890}',
      '{"q\\"k":"a\\\\bé","n":12345678901234567890}',
    ],
  ];
  it.each(cases)("%s", (_name, value, shown) => {
    const [cell] = cellsOf(readAnswerText(answer(`{"t":"Json","v":${value}}`)))[0];
    expect(compactJson(cell.v)).toBe(shown);
    expect(compactJson(parseExactJson(value))).toBe(shown);
  });

  it("other cells, other fields and the cells' order are untouched", () => {
    const text = answer(
      '{"t":"Float","v":0.30000000000000004}',
      '{"t":"Int","v":"9007199254740993"}',
      '{"t":"Json","v":1}',
      '{"t":"Text","v":"{\\"t\\":\\"Json\\",\\"v\\":12345678901234567890}"}',
      '{"t":"Json","v":{"t":"Json","v":12345678901234567891}}',
      '{"t":"Json","v":12345678901234567892}',
    );
    const row = cellsOf(readAnswerText(text))[0];
    expect(row.slice(0, 4)).toEqual(cellsOf(JSON.parse(text))[0].slice(0, 4));
    expect(row[4].v).toEqual({ t: "Json", v: new ExactNumber("12345678901234567891") });
    expect(row[5].v).toEqual(new ExactNumber("12345678901234567892"));
  });

  it("an answer whose exact numbers need no second reading is JSON.parse's own value", () => {
    const text = answer(
      '{"t":"Json","v":{"a":0.30000000000000004}}',
      '{"t":"Float","v":1234567890123456.7}',
    );
    expect(readAnswerText(text)).toEqual(JSON.parse(text));
  });

  it("a value that only looks like a cell elsewhere in the answer still pairs each cell with its own value", () => {
    // The sample object's "t" comes second, so the text does not count it as a cell.
    const text = `{"ok":true,"value":{"sample":{"v":1,"t":"Json"},"rows":[[{"t":"Json","v":12345678901234567890}]]}}`;
    const value = readAnswerText(text) as {
      value: { sample: unknown; rows: Array<Array<{ v: unknown }>> };
    };
    expect(value.value.sample).toEqual({ v: 1, t: "Json" });
    expect(value.value.rows[0][0].v).toEqual(new ExactNumber("12345678901234567890"));
    expect(parseExactAnswer(text)).toEqual(value);
  });

  it("keys are own properties, as JSON.parse makes them", () => {
    const v = parseExactJson('{"__proto__":{"x":1},"n":12345678901234567890}') as Record<
      string,
      unknown
    >;
    expect(Object.keys(v)).toEqual(["__proto__", "n"]);
    expect(Object.getPrototypeOf(v)).toBe(Object.prototype);
  });

  it.each(["", "[1,", '{"a" 1}', "[1] x", '"open'])("malformed text %j is refused", (text) => {
    expect(() => parseExactJson(text)).toThrow(SyntaxError);
  });
});
