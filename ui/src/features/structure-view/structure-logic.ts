// Which sections a structure page has and the texts of its lines.
import type { ForeignKeyInfo, ObjectStructure } from "../../api/types";

export type StructureSection =
  "columns" | "indexes" | "relationships" | "sample" | "details" | "definition";

export function structureSections(s: ObjectStructure): StructureSection[] {
  const out: StructureSection[] = [];
  if (s.columns.length > 0) out.push("columns");
  if (s.indexes.length > 0) out.push("indexes");
  if (s.foreignKeys.length > 0) out.push("relationships");
  if (s.sampleDocument !== null && s.sampleDocument !== undefined) out.push("sample");
  if (s.extra !== null && s.extra !== undefined) out.push("details");
  if (s.ddl !== null && s.ddl !== undefined && s.ddl !== "") out.push("definition");
  return out;
}

export const definitionHeading = (verbatim: boolean) =>
  `Definition ${verbatim ? "" : "(reconstructed, best-effort)"}`;

export const relationshipSides = (qualifiedName: string, fk: ForeignKeyInfo) => ({
  from: `${qualifiedName}.${fk.columns.join(",")}`,
  to: `${fk.referencedObject}.${fk.referencedColumns.join(",")}`,
});

export const rowEstimateText = (estimate: number | null) =>
  estimate === null || estimate === undefined ? null : `~${estimate.toLocaleString()} rows`;

// A Details member's value as text: a string as it is, anything else as JSON (null as null).
export function detailText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined) return "null";
  return JSON.stringify(value);
}

export function detailEntries(extra: unknown): [string, string][] {
  if (extra === null || typeof extra !== "object" || Array.isArray(extra))
    return [["value", detailText(extra)]];
  return Object.entries(extra as Record<string, unknown>).map(([k, v]) => [k, detailText(v)]);
}
