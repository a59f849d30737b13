// The rows of a result as the answer's own text. A large answer is not turned into objects as a
// whole: one pass finds where each row starts and ends, and a row becomes cells only when
// something asks for it (the grid for the rows it draws, a copy, an export). A result of
// 200,000 rows is thus one string and one array of offsets, not a million objects.
import type { CellValue } from "./types";
import { readAnswerText } from "./exact-json";

export type Row = readonly CellValue[];

// A result's rows: a plain list, or the answer's text read a row at a time. Both answer
// `length` and `at`, which is all that any screen uses.
export type ResultRows = readonly Row[] | AnswerRows;

// Every row in order, without keeping any: for exports and samples.
export function forEachRow(
  rows: ResultRows,
  visit: (row: Row, index: number) => void,
  limit = rows.length,
): void {
  const n = Math.min(limit, rows.length);
  for (let i = 0; i < n; i++)
    visit(rows instanceof AnswerRows ? rows.read(i) : (rows.at(i) ?? []), i);
}

// Rows drawn again on every frame while they are in view keep their cells; more than a screen
// or two of them is never held.
const CACHED_ROWS = 256;

export class AnswerRows {
  private readonly cache = new Map<number, Row>();

  constructor(
    private readonly text: string,
    // Start and end offset of each row in `text`, two per row.
    private readonly bounds: Uint32Array,
    readonly length: number,
  ) {}

  at(index: number): Row | undefined {
    if (index < 0) index += this.length;
    if (!(index >= 0 && index < this.length)) return undefined;
    let row = this.cache.get(index);
    if (row === undefined) {
      row = this.read(index);
      if (this.cache.size >= CACHED_ROWS) this.cache.delete(this.cache.keys().next().value!);
      this.cache.set(index, row);
    }
    return row;
  }

  // A row's cells read afresh from its text; nothing is kept.
  read(index: number): Row {
    return readAnswerText(
      this.text.slice(this.bounds[2 * index], this.bounds[2 * index + 1]),
    ) as Row;
  }

  // Written out as the rows they are (a copy of the whole result, a debugging print).
  toJSON(): Row[] {
    return Array.from({ length: this.length }, (_, i) => this.read(i));
  }
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;

const isBlank = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

class Malformed extends Error {}

function skipBlanks(text: string, i: number): number {
  while (isBlank(text.charCodeAt(i))) i++;
  return i;
}

// The offset after the closing quote of the string whose opening quote is at `i`.
function stringEnd(text: string, i: number): number {
  let close = text.indexOf('"', i + 1);
  for (;;) {
    if (close < 0) throw new Malformed();
    let slashes = 0;
    while (text.charCodeAt(close - 1 - slashes) === BACKSLASH) slashes++;
    if (slashes % 2 === 0) return close + 1;
    close = text.indexOf('"', close + 1);
  }
}

// The offset after the value that starts at `i`; nothing is built.
function valueEnd(text: string, i: number): number {
  const first = text.charCodeAt(i);
  if (first === QUOTE) return stringEnd(text, i);
  if (first !== OPEN_OBJECT && first !== OPEN_ARRAY) {
    for (;;) {
      const c = text.charCodeAt(i);
      if (c === COMMA || c === CLOSE_OBJECT || c === CLOSE_ARRAY || isBlank(c) || Number.isNaN(c))
        return i;
      i++;
    }
  }
  let depth = 0;
  for (;;) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      i = stringEnd(text, i);
      continue;
    }
    if (c === OPEN_OBJECT || c === OPEN_ARRAY) depth++;
    else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
      if (--depth === 0) return i + 1;
    } else if (Number.isNaN(c)) throw new Malformed();
    i++;
  }
}

// The offset after the row that starts at `i`. A row as the back end writes it, cells of the
// form {"t":"Tag","v":value} or {"t":"Null"} without blanks, is crossed by searching for its
// few delimiters; anything else is walked character by character.
function rowEnd(text: string, i: number): number {
  let at = i + 1;
  if (text.charCodeAt(at) === CLOSE_ARRAY) return at + 1;
  for (;;) {
    if (!text.startsWith('{"t":"', at)) return valueEnd(text, i);
    at = text.indexOf('"', at + 6) + 1;
    if (at === 0) throw new Malformed();
    if (text.charCodeAt(at) !== CLOSE_OBJECT) {
      if (!text.startsWith(',"v":', at)) return valueEnd(text, i);
      at += 5;
      const c = text.charCodeAt(at);
      if (c === QUOTE) at = stringEnd(text, at);
      else if (c === OPEN_OBJECT || c === OPEN_ARRAY) at = valueEnd(text, at);
      else {
        // A number, true, false or null: none holds a brace.
        at = text.indexOf("}", at);
        if (at < 0) throw new Malformed();
      }
      if (text.charCodeAt(at) !== CLOSE_OBJECT) return valueEnd(text, i);
    }
    at++;
    const next = text.charCodeAt(at);
    if (next === CLOSE_ARRAY) return at + 1;
    if (next !== COMMA) return valueEnd(text, i);
    at++;
  }
}

// The offset of the value reached by following `path` through object members, or -1.
function locate(text: string, path: readonly string[]): number {
  let i = skipBlanks(text, 0);
  for (const key of path) {
    if (text.charCodeAt(i) !== OPEN_OBJECT) return -1;
    i = skipBlanks(text, i + 1);
    let found = false;
    while (text.charCodeAt(i) === QUOTE) {
      const end = stringEnd(text, i);
      const name = text.slice(i + 1, end - 1);
      i = skipBlanks(text, end);
      if (text.charCodeAt(i) !== COLON) return -1;
      i = skipBlanks(text, i + 1);
      if (name === key) {
        found = true;
        break;
      }
      i = skipBlanks(text, valueEnd(text, i));
      if (text.charCodeAt(i) !== COMMA) break;
      i = skipBlanks(text, i + 1);
    }
    if (!found) return -1;
  }
  return i;
}

// The page keeps answering while a large answer is read: the pass over the rows gives way to
// other tasks (a click, a frame) every few milliseconds.
const SLICE_MS = 30;

function giveWay(): Promise<void> {
  return new Promise((resolve) => {
    // A message, not a timer: timers of a page may be held back to one a second.
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// The answer's text read with its rows (the array at `rowsPath`, an array of rows) left as
// text. Anything not of that form (an error, a confirmation request) is read as a whole.
export async function readRowsAnswer(text: string, rowsPath: readonly string[]): Promise<unknown> {
  try {
    const at = locate(text, rowsPath);
    if (at >= 0 && text.charCodeAt(at) === OPEN_ARRAY) {
      let bounds = new Uint32Array(1024);
      let count = 0;
      let i = skipBlanks(text, at + 1);
      let end = -1;
      if (text.charCodeAt(i) === CLOSE_ARRAY) end = i + 1;
      let sliceStart = performance.now();
      while (end < 0) {
        if ((count & 1023) === 1023 && performance.now() - sliceStart > SLICE_MS) {
          await giveWay();
          sliceStart = performance.now();
        }
        if (text.charCodeAt(i) !== OPEN_ARRAY) throw new Malformed();
        const stop = rowEnd(text, i);
        if (2 * count + 2 > bounds.length) {
          const wider = new Uint32Array(bounds.length * 2);
          wider.set(bounds);
          bounds = wider;
        }
        bounds[2 * count] = i;
        bounds[2 * count + 1] = stop;
        count++;
        i = skipBlanks(text, stop);
        const c = text.charCodeAt(i);
        if (c === CLOSE_ARRAY) end = i + 1;
        else if (c === COMMA) i = skipBlanks(text, i + 1);
        else throw new Malformed();
      }
      const answer = readAnswerText(`${text.slice(0, at)}[]${text.slice(end)}`);
      let holder = answer as Record<string, unknown>;
      for (const key of rowsPath.slice(0, -1)) holder = holder[key] as Record<string, unknown>;
      holder[rowsPath[rowsPath.length - 1]] = new AnswerRows(
        text,
        bounds.slice(0, 2 * count),
        count,
      );
      return answer;
    }
  } catch (e) {
    if (!(e instanceof Malformed)) throw e;
  }
  return readAnswerText(text);
}
