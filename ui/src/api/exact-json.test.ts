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

describe("the readers agree with JSON.parse on random answers", () => {
  // mulberry32: the same cases on every run.
  const random = (seed: number) => () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  type Case = { text: string; answer: unknown; exact: unknown };
  const KEYS = ["a", "b", "0", "1", "10", "__proto__", 'q"k', "rows"];
  const STRINGS = ["", 'a"b', "back\\slash", "é\n", '{"t":"Json","v":12345678901234567891}'];
  const HELD = ["0", "1.5", "-12.25", "1e+21", "0.30000000000000004", "9007199254740991", "1.0"];
  const NOT_HELD = ["9007199254740993", "1e400", "-1e400", "-0", "-0.0", "0.10000000000000000001"];

  const put = (out: Record<string, unknown>, key: string, value: unknown) =>
    Object.defineProperty(out, key, {
      value,
      enumerable: true,
      writable: true,
      configurable: true,
    });
  // What JSON.parse reads from the readers' value: every exact number back to a double.
  const doubles = (value: unknown): unknown => {
    if (value instanceof ExactNumber) return Number(value.text);
    if (Array.isArray(value)) return value.map(doubles);
    if (value === null || typeof value !== "object") return value;
    const out = {};
    for (const [k, v] of Object.entries(value)) put(out, k, doubles(v));
    return out;
  };

  function generate(next: () => number, depth: number, inCell: boolean): Case {
    const pick = <T>(items: readonly T[]) => items[Math.floor(next() * items.length)];
    const kind =
      depth >= 4
        ? pick(["number", "string", "word"])
        : pick(["array", "object", "cell", "number", "string", "word"]);
    if (kind === "number") {
      // Odd integers of 20 digits lie between two doubles; the other kinds are known by name.
      const odd = () =>
        [
          1 + Math.floor(next() * 9),
          ...Array.from({ length: 18 }, () => Math.floor(next() * 10)),
          pick([1, 3, 5, 7, 9]),
        ].join("");
      const notHeld = next() < 0.5;
      const text = notHeld
        ? next() < 0.5
          ? pick(NOT_HELD)
          : (next() < 0.3 ? "-" : "") + odd()
        : next() < 0.5
          ? pick(HELD)
          : String((next() - 0.5) * 10 ** Math.floor(next() * 30));
      const exactNumber = notHeld ? new ExactNumber(text) : Number(text);
      return { text, answer: inCell ? exactNumber : Number(text), exact: exactNumber };
    }
    if (kind === "string") {
      const s = pick(STRINGS);
      return { text: JSON.stringify(s), answer: s, exact: s };
    }
    if (kind === "word") {
      const w = pick([true, false, null]);
      return { text: String(w), answer: w, exact: w };
    }
    if (kind === "cell") {
      const v = generate(next, depth + 1, true);
      return {
        text: `{"t":"Json","v":${v.text}}`,
        answer: { t: "Json", v: v.answer },
        exact: { t: "Json", v: v.exact },
      };
    }
    const n = Math.floor(next() * 5);
    if (kind === "array") {
      const items = Array.from({ length: n }, () => generate(next, depth + 1, inCell));
      return {
        text: `[${items.map((i) => i.text).join(",")}]`,
        answer: items.map((i) => i.answer),
        exact: items.map((i) => i.exact),
      };
    }
    const keys = [...KEYS].sort(() => next() - 0.5).slice(0, n);
    const answer = {};
    const exact = {};
    const parts = keys.map((key) => {
      const item = generate(next, depth + 1, inCell);
      put(answer, key, item.answer);
      put(exact, key, item.exact);
      return `${JSON.stringify(key)}:${item.text}`;
    });
    return { text: `{${parts.join(",")}}`, answer, exact };
  }

  const next = random(46);
  const cases = Array.from({ length: 400 }, () => generate(next, 0, false));
  cases.push({
    text: '{"b":{"t":"Json","v":12345678901234567891},"1":{"t":"Json","v":98765432109876543211}}',
    answer: {
      b: { t: "Json", v: new ExactNumber("12345678901234567891") },
      1: { t: "Json", v: new ExactNumber("98765432109876543211") },
    },
    exact: {
      b: { t: "Json", v: new ExactNumber("12345678901234567891") },
      1: { t: "Json", v: new ExactNumber("98765432109876543211") },
    },
  });

  it("each reader gives JSON.parse's value with the exact numbers where they belong", () => {
    for (const { text, answer, exact } of cases) {
      const read = readAnswerText(text);
      expect(read, text).toStrictEqual(answer);
      expect(parseExactAnswer(text), text).toStrictEqual(answer);
      expect(parseExactJson(text), text).toStrictEqual(exact);
      expect(doubles(read), text).toStrictEqual(JSON.parse(text));
    }
  });
});
