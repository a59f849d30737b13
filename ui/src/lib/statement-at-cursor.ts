// The statement at the editor's cursor, taken from the back end's own cut of the text: the
// editor never splits SQL itself, so Run sends one piece the connector would run as one (a
// routine body, a DELIMITER script or a dollar-quoted function whole, never a part of it).
import { queryApi } from "../api/commands";
import type { EngineKind, StatementRange } from "../api/types";

// What a run needs of the editor: its selection and where its cursor stands.
export interface EditorSnapshot {
  selection: string;
  cursorOffset: number;
}

// The statements of a text in the tab's engine, as the back end reads them.
export type StatementReader = (text: string) => Promise<StatementRange[]>;

export const backEndReader =
  (engine: EngineKind): StatementReader =>
  (text) =>
    queryApi.statementRanges(engine, text);

export const statementText = (text: string, range: StatementRange) =>
  text.slice(range.textStart, range.textEnd);

// The statement whose extent holds the offset, so an offset on a statement's own delimiter
// still belongs to it and one directly after the delimiter to the next. An offset in no extent
// (between two delimiters, on a DELIMITER line) belongs to the nearest statement above it, else
// the first: a stray ";" line must never run a statement below the cursor. Null when the text
// holds no statement.
export function rangeAtOffset(
  ranges: readonly StatementRange[],
  offset: number,
): StatementRange | null {
  let before: StatementRange | null = null;
  for (const r of ranges) {
    if (r.start <= offset && offset <= r.end) return r;
    if (r.end < offset) before = r;
  }
  return before ?? ranges[0] ?? null;
}

export async function statementAtOffset(
  read: StatementReader,
  text: string,
  offset: number,
): Promise<string | null> {
  const range = rangeAtOffset(await read(text), offset);
  return range ? statementText(text, range) : null;
}
