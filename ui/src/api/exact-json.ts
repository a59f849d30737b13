// Answers are read with the engine's JSON.parse, which turns every number into a double. Int
// cells already carry wide integers as digit strings; the value of a Json cell is the server's
// own JSON, where a number may need more digits than a double holds (a 64-bit integer, a long
// decimal). Those numbers are read again from the answer's text and kept as ExactNumber, so the
// grid, copies and exports show the server's digits.
//
// An object also lists the members whose names look like array indexes ("2", "10") first, in
// ascending order, whatever the text's order. Objects inside a Json cell that have such names
// are read again too, and carry the order received (jsonMembers gives their members in it).
//
// The cost stays off the common path: an answer without Json cells, or whose text has no number
// long enough to be inexact and no index-like member name, is JSON.parse alone. Only when a Json
// cell holds such a number or name is that cell's value read again by the small reader below.

// A number whose digits a double does not hold, as the server wrote it.
export class ExactNumber {
  constructor(readonly text: string) {}
}

// The back end writes every Json cell with exactly this prefix. Inside a JSON string a quote is
// always escaped, so in a valid answer the sequence only ever starts a real cell object.
const JSON_CELL = '{"t":"Json","v":';
// Sixteen significant digits, an exponent of three digits or a negative zero: anything else a
// double prints as the server wrote it.
const MAYBE_INEXACT = /\d(?:\.?\d){15}|[eE][+-]?\d{3}|-0(?:\.0*)?(?:[eE][+-]?\d+)?(?![\d.])/;
// A member name of digits, or any escaped digit (which may spell one).
const MAYBE_INDEX_KEY = /"\d+"\s*:|\\u003\d/;

// The member names of an object in the order received, where that differs from its own order.
const MEMBER_ORDER = Symbol("member order");

// An object's members in the order received: the reader's order where it kept one, else the
// object's own (which is the text's order for names that do not look like indexes).
export function jsonMembers(value: object): Array<[string, unknown]> {
  const order = (value as { [MEMBER_ORDER]?: readonly string[] })[MEMBER_ORDER];
  const record = value as Record<string, unknown>;
  return order ? order.map((k) => [k, record[k]]) : Object.entries(record);
}

export function readAnswerText(text: string): unknown {
  const value: unknown = JSON.parse(text);
  let at = text.indexOf(JSON_CELL);
  if (at < 0 || !(MAYBE_INEXACT.test(text) || MAYBE_INDEX_KEY.test(text))) return value;
  // The exact value of each Json cell in text order, or undefined where JSON.parse was exact.
  // Values are only scanned first: most hold no such number and are never built twice.
  const exact: unknown[] = [];
  let any = false;
  while (at >= 0) {
    const start = at + JSON_CELL.length;
    const scan = scanValue(text, start);
    if (scan.inexact || scan.indexKey) {
      exact.push(new ExactReader(text, start, true).value());
      any = true;
    } else exact.push(undefined);
    at = text.indexOf(JSON_CELL, scan.end);
  }
  if (!any) return value;
  const cells: Array<{ v: unknown }> = [];
  // A value that only looks like a cell (inside a sample document, say) would pair the wrong
  // values, and so would an object whose members are not visited in the text's order: read the
  // whole answer instead, which follows the text's own rule.
  if (!collectJsonCells(value, cells) || cells.length !== exact.length)
    return parseExactAnswer(text);
  exact.forEach((v, i) => {
    if (v !== undefined) cells[i].v = v;
  });
  return value;
}

// The whole answer read by the small reader: numbers inside Json cells keep their digits,
// every other number is a double as JSON.parse gives it.
export function parseExactAnswer(text: string): unknown {
  const reader = new ExactReader(text, 0, false);
  const value = reader.value();
  reader.end();
  return value;
}

// One JSON value read losslessly: every number a double does not hold becomes ExactNumber.
export function parseExactJson(text: string): unknown {
  const reader = new ExactReader(text, 0, true);
  const value = reader.value();
  reader.end();
  return value;
}

const isNumberStart = (c: number) => c === 0x2d || (c >= 0x30 && c <= 0x39);
const isNumberPart = (c: number) =>
  (c >= 0x30 && c <= 0x39) || c === 0x2e || c === 0x65 || c === 0x45 || c === 0x2b || c === 0x2d;

// The end of the JSON value at `pos` in a text JSON.parse has accepted, whether a number in it
// is one a double does not hold, and whether an object in it has a member named like an index;
// nothing is built.
function scanValue(
  text: string,
  pos: number,
): { end: number; inexact: boolean; indexKey: boolean } {
  let depth = 0;
  let inexact = false;
  let indexKey = false;
  let i = pos;
  for (;;) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      let close = text.indexOf('"', i + 1);
      for (;;) {
        let slashes = 0;
        while (text.charCodeAt(close - 1 - slashes) === 0x5c) slashes++;
        if (slashes % 2 === 0) break;
        close = text.indexOf('"', close + 1);
      }
      const first = text.charCodeAt(i + 1);
      const digitOrEscape = (first >= 0x30 && first <= 0x39) || first === 0x5c;
      if (!indexKey && digitOrEscape && isMemberName(text, close + 1)) {
        const raw = text.slice(i, close + 1);
        indexKey = isIndexKey(raw.includes("\\") ? (JSON.parse(raw) as string) : raw.slice(1, -1));
      }
      i = close + 1;
    } else if (isNumberStart(c)) {
      const start = i;
      while (isNumberPart(text.charCodeAt(i))) i++;
      if (!inexact) {
        const source = text.slice(start, i);
        inexact = !sameNumber(source, Number(source));
      }
    } else if (c === 0x7b || c === 0x5b) {
      depth++;
      i++;
      continue;
    } else if (c === 0x7d || c === 0x5d) {
      depth--;
      i++;
    } else if (c === 0x74 || c === 0x6e) i += 4;
    else if (c === 0x66) i += 5;
    else {
      i++;
      continue;
    }
    if (depth === 0) return { end: i, inexact, indexKey };
  }
}

// Whether a colon follows at `i`, past blanks: the string before it names a member.
function isMemberName(text: string, i: number): boolean {
  while (WS.has(text.charCodeAt(i))) i++;
  return text.charCodeAt(i) === 0x3a;
}

function isJsonCell(value: object): value is { t: "Json"; v: unknown } {
  return (value as { t?: unknown }).t === "Json" && "v" in value;
}

// A key an object lists before all others, in ascending order, whatever the text's order.
const isIndexKey = (key: string) => key !== "4294967295" && String(Number(key) >>> 0) === key;

// Json cells in document order; their values are not searched further, as in the text. False
// when that order cannot be known: an object of several members, one of them an index key.
function collectJsonCells(value: unknown, out: Array<{ v: unknown }>): boolean {
  if (value === null || typeof value !== "object") return true;
  if (Array.isArray(value)) return value.every((item) => collectJsonCells(item, out));
  if (isJsonCell(value)) {
    out.push(value);
    return true;
  }
  const keys = Object.keys(value);
  if (keys.length > 1 && keys.some(isIndexKey)) return false;
  return keys.every((key) => collectJsonCells((value as Record<string, unknown>)[key], out));
}

// Whether the double `n` prints with the same significant digits and scale as `text`.
function sameNumber(text: string, n: number): boolean {
  if (!Number.isFinite(n)) return false;
  // "-0" and "-0.0" keep their sign, which a double's text loses.
  if (n === 0) return text[0] !== "-";
  // Up to 15 digits without an exponent a double is always exact.
  if (text.length <= 15 && !/[eE]/.test(text)) return true;
  return canonical(text) === canonical(String(n));
}

// Sign, significant digits and the exponent of the first digit: "120.50" and "1.205e2" agree.
function canonical(text: string): string {
  let i = 0;
  let sign = "";
  if (text[i] === "-") {
    sign = "-";
    i++;
  }
  let digits = "";
  let pointAt = -1;
  let exponent = 0;
  for (; i < text.length; i++) {
    const c = text[i];
    if (c === ".") pointAt = digits.length;
    else if (c === "e" || c === "E") {
      exponent = Number(text.slice(i + 1));
      break;
    } else digits += c;
  }
  if (pointAt < 0) pointAt = digits.length;
  const lead = digits.search(/[1-9]/);
  if (lead < 0) return "0";
  const significant = digits.slice(lead).replace(/0+$/, "");
  return `${sign}${significant}e${exponent + pointAt - lead}`;
}

const WS = new Set([0x20, 0x09, 0x0a, 0x0d]);

class ExactReader {
  inexact = false;

  // `exact`: numbers of the value itself keep their digits; otherwise only those inside a
  // Json cell met on the way.
  constructor(
    private readonly text: string,
    public pos: number,
    private readonly exact: boolean,
  ) {}

  value(): unknown {
    return this.read(this.exact);
  }

  end(): void {
    this.skip();
    if (this.pos !== this.text.length) this.fail();
  }

  private fail(): never {
    throw new SyntaxError(`malformed JSON at offset ${this.pos}`);
  }

  private skip(): void {
    while (this.pos < this.text.length && WS.has(this.text.charCodeAt(this.pos))) this.pos++;
  }

  private read(exact: boolean): unknown {
    this.skip();
    const c = this.text[this.pos];
    if (c === "{") return this.object(exact);
    if (c === "[") return this.array(exact);
    if (c === '"') return this.string();
    if (c === "t") return this.word("true", true);
    if (c === "f") return this.word("false", false);
    if (c === "n") return this.word("null", null);
    return this.number(exact);
  }

  private word<T>(word: string, value: T): T {
    if (!this.text.startsWith(word, this.pos)) this.fail();
    this.pos += word.length;
    return value;
  }

  private object(exact: boolean): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    this.pos++;
    this.skip();
    if (this.text[this.pos] === "}") {
      this.pos++;
      return out;
    }
    let index = 0;
    let jsonCell = false;
    // The names in the order received (exact values only: elsewhere the answer is JSON.parse's
    // own value), kept where an index-like name makes the object's own order differ.
    const order = exact ? new Set<string>() : null;
    let reordered = false;
    for (;;) {
      this.skip();
      if (this.text[this.pos] !== '"') this.fail();
      const key = this.string();
      this.skip();
      if (this.text[this.pos] !== ":") this.fail();
      this.pos++;
      // The writer's cell form: "t" first with "Json", then "v".
      const item = this.read(exact || (jsonCell && index === 1 && key === "v"));
      if (index === 0 && key === "t" && item === "Json") jsonCell = true;
      if (key === "__proto__")
        Object.defineProperty(out, key, {
          value: item,
          enumerable: true,
          writable: true,
          configurable: true,
        });
      else out[key] = item;
      if (order) {
        order.add(key);
        reordered ||= isIndexKey(key);
      }
      index++;
      this.skip();
      const next = this.text[this.pos++];
      if (next === "}") {
        if (order && reordered && order.size > 1)
          Object.defineProperty(out, MEMBER_ORDER, { value: [...order] });
        return out;
      }
      if (next !== ",") this.fail();
    }
  }

  private array(exact: boolean): unknown[] {
    const out: unknown[] = [];
    this.pos++;
    this.skip();
    if (this.text[this.pos] === "]") {
      this.pos++;
      return out;
    }
    for (;;) {
      out.push(this.read(exact));
      this.skip();
      const next = this.text[this.pos++];
      if (next === "]") return out;
      if (next !== ",") this.fail();
    }
  }

  private string(): string {
    const start = this.pos;
    let end = start + 1;
    let escaped = false;
    for (;;) {
      const c = this.text.charCodeAt(end);
      if (Number.isNaN(c)) this.fail();
      if (c === 0x22) break;
      if (c === 0x5c) {
        escaped = true;
        end += 2;
      } else end++;
    }
    this.pos = end + 1;
    return escaped
      ? (JSON.parse(this.text.slice(start, end + 1)) as string)
      : this.text.slice(start + 1, end);
  }

  private number(exact: boolean): number | ExactNumber {
    const match = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
    match.lastIndex = this.pos;
    const found = match.exec(this.text);
    if (!found) this.fail();
    const source = found[0];
    this.pos += source.length;
    const n = Number(source);
    if (!exact || sameNumber(source, n)) return n;
    this.inexact = true;
    return new ExactNumber(source);
  }
}

// Compact JSON text of a value that may hold ExactNumber: no blanks, members in their order.
export function compactJson(value: unknown): string {
  if (value instanceof ExactNumber) return value.text;
  if (Array.isArray(value))
    return `[${value.map((v) => (v === undefined ? "null" : compactJson(v))).join(",")}]`;
  if (value !== null && typeof value === "object") {
    const parts: string[] = [];
    for (const [k, v] of jsonMembers(value))
      if (v !== undefined) parts.push(`${JSON.stringify(k)}:${compactJson(v)}`);
    return `{${parts.join(",")}}`;
  }
  return JSON.stringify(value) ?? "null";
}
