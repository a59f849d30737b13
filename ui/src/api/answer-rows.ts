// The rows of a large result as the answer's own bytes. Such an answer is not turned into objects
// as a whole: one pass finds where each row starts and ends, and a row becomes cells only when
// something asks for it (the grid for the rows it draws, a copy, an export). A result of
// 2,000,000 rows is thus one byte array and one array of offsets, not twelve million objects,
// and when the last screen that shows it lets go, its bytes are given back at once.
import type { CellValue } from "./types";
import { readAnswerText } from "./exact-json";

export type Row = readonly CellValue[];

// A result's rows: a plain list, or the answer's bytes read a row at a time. Both answer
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

const decoder = new TextDecoder();

// Gives an answer's bytes back once no one reads them: by default the buffer is detached, which
// frees it at once. The window's page extension, whose arrays cannot be detached, sets its own.
export type BytesReleaser = (bytes: Uint8Array) => void;

export const detachBytes: BytesReleaser = (bytes) => {
  const buffer = bytes.buffer as ArrayBuffer & { transfer?: (length: number) => unknown };
  // Only a buffer that is this answer's alone.
  if (
    typeof buffer.transfer === "function" &&
    bytes.byteOffset === 0 &&
    bytes.byteLength === buffer.byteLength
  )
    buffer.transfer(0);
};

let releaseBytes: BytesReleaser = detachBytes;
export function setBytesReleaser(releaser: BytesReleaser | undefined): void {
  releaseBytes = releaser ?? detachBytes;
}

export class AnswerRows {
  private readonly cache = new Map<number, Row>();
  private holders = 0;
  private released = false;

  constructor(
    private bytes: Uint8Array,
    // Start and end offset of each row in `bytes`, two per row.
    private bounds: Uint32Array,
    readonly length: number,
  ) {}

  at(index: number): Row | undefined {
    if (index < 0) index += this.length;
    if (!(index >= 0 && index < this.length) || this.released) return undefined;
    let row = this.cache.get(index);
    if (row === undefined) {
      row = this.read(index);
      if (this.cache.size >= CACHED_ROWS) this.cache.delete(this.cache.keys().next().value!);
      this.cache.set(index, row);
    }
    return row;
  }

  // A row's cells read afresh from its bytes; nothing is kept. Released rows read as empty: a
  // view that has not yet drawn again after its result left draws blank cells, never stale ones.
  read(index: number): Row {
    if (this.released) return [];
    const text = decoder.decode(
      this.bytes.subarray(this.bounds[2 * index], this.bounds[2 * index + 1]),
    );
    return readAnswerText(text) as Row;
  }

  // Written out as the rows they are (a copy of the whole result, a debugging print).
  toJSON(): Row[] {
    return Array.from({ length: this.length }, (_, i) => this.read(i));
  }

  // One more screen or task uses these rows; the function given back says it no longer does
  // (calling it again changes nothing). When the last one lets go, the bytes are given back.
  hold(): () => void {
    this.holders++;
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--this.holders === 0) this.release();
    };
  }

  private release(): void {
    if (this.released) return;
    this.released = true;
    this.cache.clear();
    const bytes = this.bytes;
    this.bytes = new Uint8Array(0);
    this.bounds = new Uint32Array(0);
    releaseBytes(bytes);
  }
}

// Holds `rows` while a screen or task uses them; plain lists need no holding.
export function holdRows(rows: ResultRows | null | undefined): () => void {
  return rows instanceof AnswerRows ? rows.hold() : () => undefined;
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const LETTER_T = 0x74;
const LETTER_V = 0x76;

// UTF-8 continuation and lead bytes are all above 0x7f, so none of the delimiters below can
// occur inside a multi-byte character: the pass reads the bytes without decoding them.
const isBlank = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

class Malformed extends Error {}

function skipBlanks(b: Uint8Array, i: number): number {
  while (isBlank(b[i])) i++;
  return i;
}

// The offset after the closing quote of the string whose opening quote is at `i`.
function stringEnd(b: Uint8Array, i: number): number {
  const n = b.length;
  let j = i + 1;
  while (j < n) {
    const c = b[j];
    if (c === QUOTE) return j + 1;
    j += c === BACKSLASH ? 2 : 1;
  }
  throw new Malformed();
}

// The offset after the value that starts at `i`; nothing is built.
function valueEnd(b: Uint8Array, i: number): number {
  const first = b[i];
  if (first === QUOTE) return stringEnd(b, i);
  if (first !== OPEN_OBJECT && first !== OPEN_ARRAY) {
    for (;;) {
      const c = b[i];
      if (c === COMMA || c === CLOSE_OBJECT || c === CLOSE_ARRAY || isBlank(c) || c === undefined)
        return i;
      i++;
    }
  }
  let depth = 0;
  for (;;) {
    const c = b[i];
    if (c === QUOTE) {
      i = stringEnd(b, i);
      continue;
    }
    if (c === OPEN_OBJECT || c === OPEN_ARRAY) depth++;
    else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
      if (--depth === 0) return i + 1;
    } else if (c === undefined) throw new Malformed();
    i++;
  }
}

// Whether the cell at `i` starts as the back end writes every cell: {"t":"
const cellStart = (b: Uint8Array, i: number) =>
  b[i] === OPEN_OBJECT &&
  b[i + 1] === QUOTE &&
  b[i + 2] === LETTER_T &&
  b[i + 3] === QUOTE &&
  b[i + 4] === COLON &&
  b[i + 5] === QUOTE;

// Whether `,"v":` follows at `i`.
const valueKey = (b: Uint8Array, i: number) =>
  b[i] === COMMA &&
  b[i + 1] === QUOTE &&
  b[i + 2] === LETTER_V &&
  b[i + 3] === QUOTE &&
  b[i + 4] === COLON;

// The offset after the row that starts at `i`. A row as the back end writes it, cells of the
// form {"t":"Tag","v":value} or {"t":"Null"} without blanks, is crossed by its few delimiters;
// anything else is walked value by value.
function rowEnd(b: Uint8Array, i: number): number {
  let at = i + 1;
  if (b[at] === CLOSE_ARRAY) return at + 1;
  for (;;) {
    if (!cellStart(b, at)) return valueEnd(b, i);
    at += 6;
    // The tag: a few letters, never escaped.
    while (b[at] !== QUOTE) {
      if (b[at] === undefined) throw new Malformed();
      at++;
    }
    at++;
    if (b[at] !== CLOSE_OBJECT) {
      if (!valueKey(b, at)) return valueEnd(b, i);
      at += 5;
      const c = b[at];
      if (c === QUOTE) at = stringEnd(b, at);
      else if (c === OPEN_OBJECT || c === OPEN_ARRAY) at = valueEnd(b, at);
      else {
        // A number, true, false or null: none holds a brace.
        while (b[at] !== CLOSE_OBJECT) {
          if (b[at] === undefined) throw new Malformed();
          at++;
        }
      }
      if (b[at] !== CLOSE_OBJECT) return valueEnd(b, i);
    }
    at++;
    const next = b[at];
    if (next === CLOSE_ARRAY) return at + 1;
    if (next !== COMMA) return valueEnd(b, i);
    at++;
  }
}

function sameBytes(b: Uint8Array, start: number, end: number, key: Uint8Array): boolean {
  if (end - start !== key.length) return false;
  for (let k = 0; k < key.length; k++) if (b[start + k] !== key[k]) return false;
  return true;
}

// The offset of the value reached by following `path` through object members, or -1.
function locate(b: Uint8Array, path: readonly string[]): number {
  const encoder = new TextEncoder();
  let i = skipBlanks(b, 0);
  for (const key of path) {
    const wanted = encoder.encode(key);
    if (b[i] !== OPEN_OBJECT) return -1;
    i = skipBlanks(b, i + 1);
    let found = false;
    while (b[i] === QUOTE) {
      const end = stringEnd(b, i);
      const named = sameBytes(b, i + 1, end - 1, wanted);
      i = skipBlanks(b, end);
      if (b[i] !== COLON) return -1;
      i = skipBlanks(b, i + 1);
      if (named) {
        found = true;
        break;
      }
      i = skipBlanks(b, valueEnd(b, i));
      if (b[i] !== COMMA) break;
      i = skipBlanks(b, i + 1);
    }
    if (!found) return -1;
  }
  return i;
}

// The page keeps answering while a large answer is read: the pass over the rows gives way to
// other tasks (a click, a frame) every few milliseconds.
const SLICE_MS = 30;

export function giveWay(): Promise<void> {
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

// Where the rows of an answer end, as the back end wrote them: `ends[i]` is the offset just after
// row i's "]", counted from `at`, where the first row begins (the rows' array's "[" is just
// before it; rows are separated by one comma).
export interface RowEnds {
  at: number;
  ends: Uint32Array;
}

// The bounds of the rows from their ends, each checked against the bytes (a row begins with "["
// and ends with "]", a comma or the array's "]" follows it): null when they do not fit, and the
// rows are then read through. `at` is the offset of the rows' array's "[".
function boundsFromEnds(
  b: Uint8Array,
  at: number,
  known: RowEnds,
): [Uint32Array<ArrayBuffer>, number] | null {
  const { ends } = known;
  const count = ends.length;
  if (count === 0 || known.at !== at + 1) return null;
  const bounds = new Uint32Array(2 * count);
  let start = at + 1;
  for (let r = 0; r < count; r++) {
    const stop = at + 1 + ends[r];
    if (stop <= start || b[start] !== OPEN_ARRAY || b[stop - 1] !== CLOSE_ARRAY) return null;
    const next = b[stop];
    if (next !== (r + 1 < count ? COMMA : CLOSE_ARRAY)) return null;
    bounds[2 * r] = start;
    bounds[2 * r + 1] = stop;
    start = stop + 1;
  }
  return [bounds, start];
}

// The answer's bytes read with its rows (the array at `rowsPath`, an array of rows) left as
// bytes. Anything not of that form (an error, a confirmation request) is read as a whole. With
// the rows' ends as the back end wrote them, the rows are not read through to find them.
export async function readRowsAnswer(
  bytes: Uint8Array,
  rowsPath: readonly string[],
  known?: RowEnds,
): Promise<unknown> {
  try {
    const at = locate(bytes, rowsPath);
    if (at >= 0 && bytes[at] === OPEN_ARRAY) {
      let bounds = new Uint32Array(1024);
      let count = 0;
      let i = skipBlanks(bytes, at + 1);
      let end = -1;
      if (bytes[i] === CLOSE_ARRAY) end = i + 1;
      const found = known && end < 0 ? boundsFromEnds(bytes, at, known) : null;
      if (found) {
        [bounds, end] = found;
        count = bounds.length / 2;
      }
      let sliceStart = performance.now();
      while (end < 0) {
        if ((count & 1023) === 1023 && performance.now() - sliceStart > SLICE_MS) {
          await giveWay();
          sliceStart = performance.now();
        }
        if (bytes[i] !== OPEN_ARRAY) throw new Malformed();
        const stop = rowEnd(bytes, i);
        if (2 * count + 2 > bounds.length) {
          const wider = new Uint32Array(bounds.length * 2);
          wider.set(bounds);
          bounds = wider;
        }
        bounds[2 * count] = i;
        bounds[2 * count + 1] = stop;
        count++;
        i = skipBlanks(bytes, stop);
        const c = bytes[i];
        if (c === CLOSE_ARRAY) end = i + 1;
        else if (c === COMMA) i = skipBlanks(bytes, i + 1);
        else throw new Malformed();
      }
      const rest = `${decoder.decode(bytes.subarray(0, at))}[]${decoder.decode(bytes.subarray(end))}`;
      const answer = readAnswerText(rest);
      let holder = answer as Record<string, unknown>;
      for (const key of rowsPath.slice(0, -1)) holder = holder[key] as Record<string, unknown>;
      holder[rowsPath[rowsPath.length - 1]] = new AnswerRows(
        bytes,
        bounds.slice(0, 2 * count),
        count,
      );
      return answer;
    }
  } catch (e) {
    if (!(e instanceof Malformed)) throw e;
  }
  return readAnswerText(decoder.decode(bytes));
}

// Characters encoded in one step: a long text becomes bytes in steps that give way between them.
const ENCODE_STEP = 1 << 22;

// A text's UTF-8 bytes, made in steps so that a long one holds up no other task for long.
export async function textBytes(text: string): Promise<Uint8Array> {
  const encoder = new TextEncoder();
  if (text.length <= ENCODE_STEP) return encoder.encode(text);
  let out = new Uint8Array(text.length + (text.length >> 2));
  let written = 0;
  for (let from = 0; from < text.length;) {
    let to = Math.min(text.length, from + ENCODE_STEP);
    // Never between the two halves of a surrogate pair.
    const last = text.charCodeAt(to - 1);
    if (to < text.length && last >= 0xd800 && last <= 0xdbff) to--;
    const piece = text.slice(from, to);
    if (out.length - written < piece.length * 3) {
      const wider = new Uint8Array(Math.max(out.length * 2, written + piece.length * 3));
      wider.set(out.subarray(0, written));
      out = wider;
    }
    written += encoder.encodeInto(piece, out.subarray(written)).written;
    from = to;
    await giveWay();
  }
  return out.slice(0, written);
}
