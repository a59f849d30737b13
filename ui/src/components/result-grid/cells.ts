// The four forms of a result cell: what the grid draws, what a copy takes, the CSV field and
// the JSON export value. Integers beyond ±(2^53−1) arrive as a string of digits, and numbers
// inside Json values that a double cannot hold as ExactNumber (api/exact-json): both keep
// those exact digits in every form.
import { compactJson, ExactNumber } from "../../api/exact-json";
import type { CellValue } from "../../api/types";

const DIGITS = /^-?\d+$/;

type Cell = CellValue | { t: string; v?: unknown } | null | undefined;

export function isNullCell(cell: Cell): boolean {
  return cell === null || cell === undefined || cell.t === "Null";
}

// Shortest text that reads back as the same double; exponent form from 1e21 up and below 1e-6.
export function numberText(value: unknown): string {
  if (typeof value === "number") return String(value);
  if (typeof value === "string" && DIGITS.test(value)) return value;
  return "";
}

// The decoded length: three bytes per four characters, less one per padding "=".
export function base64ByteCount(base64: string): number {
  let padding = 0;
  if (base64.endsWith("==")) padding = 2;
  else if (base64.endsWith("=")) padding = 1;
  return Math.max(0, Math.floor((base64.length * 3) / 4) - padding);
}

// A Json cell's text is drawn again on every scroll frame while it is in view.
const jsonTexts = new WeakMap<object, string>();

function jsonText(cell: object, value: unknown): string {
  let text = jsonTexts.get(cell);
  if (text === undefined) {
    text = compactJson(value);
    jsonTexts.set(cell, text);
  }
  return text;
}

const asText = (v: unknown) => (typeof v === "string" ? v : "");

// What a cell draws of its display form: the value's own spaces and tabs kept (a plan's
// indentation), each line break drawn as one space, so the cell stays one line.
export function drawnLine(display: string, limit: number): string {
  const head = display.length > limit ? display.slice(0, limit) : display;
  return head.replace(LINE_BREAKS, " ");
}
const LINE_BREAKS = /\r\n|[\n\r\v\f\u0085\u2028\u2029]/g;

export function cellDisplayText(cell: Cell): string {
  if (isNullCell(cell)) return "NULL";
  return cellText(cell);
}

export function cellText(cell: Cell): string {
  if (isNullCell(cell)) return "";
  const c = cell as { t: string; v?: unknown };
  switch (c.t) {
    case "Bool":
      return c.v === true ? "true" : c.v === false ? "false" : "";
    case "Int":
    case "Float":
      return numberText(c.v);
    case "Decimal":
    case "Text":
      return asText(c.v);
    case "Bytes":
      return `<binary: ${base64ByteCount(asText(c.v))} bytes, base64>`;
    case "Json":
      return jsonText(c, c.v);
    default:
      return "";
  }
}

export function cellCsvField(cell: Cell): string {
  if (!isNullCell(cell) && cell!.t === "Bytes") return asText((cell as { v?: unknown }).v);
  return cellText(cell);
}

export function cellJsonValue(cell: Cell): unknown {
  if (isNullCell(cell)) return null;
  const c = cell as { t: string; v?: unknown };
  switch (c.t) {
    case "Bool":
      return typeof c.v === "boolean" ? c.v : null;
    case "Int":
      if (typeof c.v === "string" && DIGITS.test(c.v)) return new ExactNumber(c.v);
      return typeof c.v === "number" ? c.v : null;
    case "Float":
      return typeof c.v === "number" ? c.v : null;
    case "Decimal":
    case "Text":
    case "Bytes":
      return asText(c.v);
    case "Json":
      return c.v === undefined ? null : c.v;
    default:
      return null;
  }
}
