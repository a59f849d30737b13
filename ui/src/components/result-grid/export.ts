// Result exports: CSV and JSON text, the default file name, and the status line's count.
import { forEachRow, type ResultRows } from "../../api/answer-rows";
import type { QueryResult, ResultColumn } from "../../api/types";
import { formatCount } from "../../lib/format";
import { ExactNumber, jsonMembers } from "../../api/exact-json";
import { cellCsvField, cellJsonValue } from "./cells";

// Fields are written as they are: no prefix is added to text that a spreadsheet might read as
// a formula, so the file holds exactly what the server sent.
export function csvField(text: string): string {
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function toCsv(columns: readonly ResultColumn[], rows: ResultRows): string {
  const lines = [columns.map((c) => csvField(c.name)).join(",")];
  forEachRow(rows, (row) =>
    lines.push(columns.map((_, i) => csvField(cellCsvField(row[i]))).join(",")),
  );
  return lines.join("\r\n");
}

// Member names of a row object: a repeated column name gets the first free "_2", "_3", …
// that no column is called, so no value is overwritten by another.
export function jsonMemberNames(columns: readonly ResultColumn[]): string[] {
  const taken = new Set(columns.map((c) => c.name));
  const seen = new Set<string>();
  return columns.map((c) => {
    if (!seen.has(c.name)) {
      seen.add(c.name);
      return c.name;
    }
    let n = 2;
    while (taken.has(`${c.name}_${n}`)) n++;
    const name = `${c.name}_${n}`;
    taken.add(name);
    return name;
  });
}

// JSON.stringify(value, null, 2) with exact numbers written as their digits and object members
// in the order received.
function writeJson(value: unknown, indent: string, out: string[]): void {
  if (value instanceof ExactNumber) {
    out.push(value.text);
    return;
  }
  if (Array.isArray(value)) {
    if (value.length === 0) {
      out.push("[]");
      return;
    }
    const inner = `${indent}  `;
    out.push("[\n");
    value.forEach((item, i) => {
      out.push(inner);
      writeJson(item === undefined ? null : item, inner, out);
      out.push(i + 1 < value.length ? ",\n" : "\n");
    });
    out.push(`${indent}]`);
    return;
  }
  if (value !== null && typeof value === "object") {
    const entries = jsonMembers(value).filter(([, v]) => v !== undefined);
    if (entries.length === 0) {
      out.push("{}");
      return;
    }
    const inner = `${indent}  `;
    out.push("{\n");
    entries.forEach(([k, v], i) => {
      out.push(`${inner}${JSON.stringify(k)}: `);
      writeJson(v, inner, out);
      out.push(i + 1 < entries.length ? ",\n" : "\n");
    });
    out.push(`${indent}}`);
    return;
  }
  out.push(JSON.stringify(value) ?? "null");
}

export function toJsonExport(columns: readonly ResultColumn[], rows: ResultRows): string {
  const names = jsonMemberNames(columns);
  // Entries, not a plain object: a column named "__proto__" or "0" keeps its place and value.
  const objects: JsonRow[] = [];
  forEachRow(rows, (row) =>
    objects.push(new JsonRow(names.map((name, i) => [name, cellJsonValue(row[i])]))),
  );
  const out: string[] = [];
  writeRows(objects, out);
  return out.join("");
}

class JsonRow {
  constructor(readonly members: Array<[string, unknown]>) {}
}

function writeRows(rows: JsonRow[], out: string[]): void {
  if (rows.length === 0) {
    out.push("[]");
    return;
  }
  out.push("[\n");
  rows.forEach((row, r) => {
    if (row.members.length === 0) out.push("  {}");
    else {
      out.push("  {\n");
      row.members.forEach(([name, value], i) => {
        out.push(`    ${JSON.stringify(name)}: `);
        writeJson(value, "    ", out);
        out.push(i + 1 < row.members.length ? ",\n" : "\n");
      });
      out.push("  }");
    }
    out.push(r + 1 < rows.length ? ",\n" : "\n");
  });
  out.push("]");
}

export function exportBaseName(title: string): string {
  const base = title.trim().replace(/[^A-Za-z0-9._-]+/g, "_");
  return base === "" ? "results" : base;
}

export type ExportFormat = "csv" | "json";

export function exportText(format: ExportFormat, result: QueryResult): string {
  return format === "csv"
    ? toCsv(result.columns, result.rows)
    : toJsonExport(result.columns, result.rows);
}

// The status line's count: rows of a row set, else rows affected, else "OK".
export function statusCount(result: Pick<QueryResult, "rowCount" | "rowsAffected">): string {
  if (result.rowCount !== null && result.rowCount !== undefined)
    return `${formatCount(result.rowCount)} rows`;
  if (result.rowsAffected !== null && result.rowsAffected !== undefined)
    return `${formatCount(result.rowsAffected)} rows affected`;
  return "OK";
}
