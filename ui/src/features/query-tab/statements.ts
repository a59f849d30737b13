// Where the editor text is cut into statements. The cuts must be the back end's own (its
// quoting scanner per dialect), or the statement at the cursor would not be one the server
// runs as one: a backslash escapes a quote only on MySQL and ClickHouse, "#" starts a comment
// only on MySQL, and "$$" / "$tag$" bodies are quoted on every engine.
import type { EngineKind } from "../../api/types";

export interface StatementSegment {
  text: string;
  start: number;
  end: number;
}

export interface ScanRules {
  backslashEscapes: boolean;
  slashLineComments: boolean;
  hashLineComments: boolean;
}

const NO_RULES: ScanRules = { backslashEscapes: false, slashLineComments: false, hashLineComments: false };

export function scanRulesFor(engine: EngineKind): ScanRules {
  switch (engine) {
    case "mysql":
      return { backslashEscapes: true, slashLineComments: false, hashLineComments: true };
    case "clickhouse":
      return { backslashEscapes: true, slashLineComments: false, hashLineComments: false };
    case "mongodb":
    case "redis":
      return { backslashEscapes: true, slashLineComments: true, hashLineComments: false };
    default:
      return NO_RULES;
  }
}

// The white space the back end trims (ASCII blanks and controls 9-13, NEL, NBSP and the
// Unicode spaces); String.prototype.trim differs (it also strips U+FEFF, not U+0085).
export function isBlank(code: number): boolean {
  if (code <= 0x7f) return code === 0x20 || (code >= 0x09 && code <= 0x0d);
  switch (code) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200a;
  }
}

export function trimBlanks(text: string): string {
  let b = 0;
  let e = text.length;
  while (b < e && isBlank(text.charCodeAt(b))) b++;
  while (e > b && isBlank(text.charCodeAt(e - 1))) e--;
  return b === 0 && e === text.length ? text : text.slice(b, e);
}

const isTagStart = (c: number) => (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || c === 95 || c >= 0x80;
const isTagChar = (c: number) => isTagStart(c) || (c >= 48 && c <= 57);

// Length of a dollar-quote opener at text[i] === "$" ("$$" or "$tag$"), 0 when there is none;
// a tagged opener right after a word character is part of a name such as a$b$.
function dollarOpener(text: string, i: number): number {
  if (i + 1 >= text.length) return 0;
  if (text.charCodeAt(i + 1) === 36) return 2;
  if (i > 0) {
    const prev = text.charCodeAt(i - 1);
    if (isTagChar(prev) || prev === 36) return 0;
  }
  let j = i + 1;
  if (!isTagStart(text.charCodeAt(j))) return 0;
  while (j < text.length && isTagChar(text.charCodeAt(j))) j++;
  return j < text.length && text.charCodeAt(j) === 36 ? j - i + 1 : 0;
}

const enum State {
  Normal,
  LineComment,
  BlockComment,
  Single,
  Double,
  Back,
  Dollar,
}

// Segments in text order, kept only when their trimmed text is not empty; `start` is where
// the piece begins before trimming, `end` the offset of its ";" (or the text's length).
export function splitStatements(text: string, rules: ScanRules = NO_RULES): StatementSegment[] {
  const out: StatementSegment[] = [];
  const n = text.length;
  let start = 0;
  let state = State.Normal;
  let closer = "";
  const close = (end: number) => {
    const piece = trimBlanks(text.slice(start, end));
    if (piece !== "") out.push({ text: piece, start, end });
  };
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    const d = i + 1 < n ? text.charCodeAt(i + 1) : -1;
    switch (state) {
      case State.Normal:
        if (c === 45 && d === 45) {
          state = State.LineComment;
          i += 2;
        } else if (rules.slashLineComments && c === 47 && d === 47) {
          state = State.LineComment;
          i += 2;
        } else if (rules.hashLineComments && c === 35) {
          state = State.LineComment;
          i += 1;
        } else if (c === 47 && d === 42) {
          state = State.BlockComment;
          i += 2;
        } else if (c === 39) {
          state = State.Single;
          i += 1;
        } else if (c === 34) {
          state = State.Double;
          i += 1;
        } else if (c === 96) {
          state = State.Back;
          i += 1;
        } else if (c === 36) {
          const len = dollarOpener(text, i);
          if (len > 0) {
            closer = text.slice(i, i + len);
            state = State.Dollar;
            i += len;
          } else {
            i += 1;
          }
        } else {
          if (c === 59) {
            close(i);
            start = i + 1;
          }
          i += 1;
        }
        break;
      case State.LineComment:
        if (c === 10) state = State.Normal;
        i += 1;
        break;
      case State.BlockComment:
        if (c === 42 && d === 47) {
          state = State.Normal;
          i += 2;
        } else {
          i += 1;
        }
        break;
      case State.Single:
        if (c === 39 && d === 39) i += 2;
        else if (rules.backslashEscapes && c === 92 && d !== -1) i += 2;
        else {
          if (c === 39) state = State.Normal;
          i += 1;
        }
        break;
      case State.Double:
        if (c === 34 && d === 34) i += 2;
        else {
          if (c === 34) state = State.Normal;
          i += 1;
        }
        break;
      case State.Back:
        if (c === 96) state = State.Normal;
        i += 1;
        break;
      case State.Dollar:
        if (c === 36 && text.startsWith(closer, i)) {
          state = State.Normal;
          i += closer.length;
        } else {
          // Jump to the next "$": a long body costs one search, not a step per character.
          const next = text.indexOf("$", i + 1);
          i = next === -1 ? n : next;
        }
        break;
    }
  }
  close(n);
  return out;
}

// The statement under the cursor. An offset on a statement's own ";" still belongs to it; one
// in a dropped blank piece belongs to the nearest kept statement above it, else the first one,
// never to one further down (a stray ";" line must not run a statement below the cursor).
export function statementAtOffset(text: string, offset: number, rules: ScanRules = NO_RULES): string {
  const segments = splitStatements(text, rules);
  if (segments.length === 0) return trimBlanks(text);
  let before: StatementSegment | null = null;
  for (const s of segments) {
    if (s.start <= offset && offset <= s.end) return s.text;
    if (s.start <= offset) before = s;
  }
  return (before ?? segments[0]).text;
}
