// The bottom panel's decisions that need no page: what the Results and Messages tabs show,
// the history line, and which single statement "Run EXPLAIN" explains.
import type { AppError, QueryHistoryEntry, QueryResult } from "../../api/types";
import { truncateText } from "../../lib/format";
import {
  statementAtOffset,
  statementText,
  type EditorSnapshot,
  type StatementReader,
} from "../../lib/statement-at-cursor";
import type { Tab } from "../../stores/tab-store";

export type ResultsView =
  | { kind: "no-query-tab" }
  | { kind: "running" }
  | { kind: "error"; error: AppError }
  | { kind: "result"; result: QueryResult }
  | { kind: "hint" };

export function resultsView(tab: Tab | null): ResultsView {
  if (!tab || tab.kind !== "query") return { kind: "no-query-tab" };
  if (tab.isRunning) return { kind: "running" };
  if (tab.lastError) return { kind: "error", error: tab.lastError };
  if (tab.lastResult) return { kind: "result", result: tab.lastResult };
  return { kind: "hint" };
}

export const runHint = (mac: boolean) =>
  `Run the query (${mac ? "⌘" : "Ctrl"}+Enter) to see results here.`;

export type MessagesView =
  | { kind: "no-query-tab" }
  | { kind: "none" }
  | { kind: "lines"; error: string | null; notices: readonly string[] };

// After a failed run the notices are those of the last successful run, still the tab's result.
export function messagesView(tab: Tab | null): MessagesView {
  if (!tab || tab.kind !== "query") return { kind: "no-query-tab" };
  const notices = tab.lastResult?.notices ?? [];
  if (notices.length === 0 && !tab.lastError) return { kind: "none" };
  return { kind: "lines", error: tab.lastError?.message ?? null, notices };
}

export const HISTORY_TEXT_LENGTH = 90;

// A statement on one line: every run of white space one blank, cut to 90 characters.
export function historyLine(statement: string): string {
  return truncateText(statement.replace(/\s+/g, " "), HISTORY_TEXT_LENGTH);
}

export type HistoryStatusColour = "success" | "warning" | "danger";
export function historyStatusColour(status: QueryHistoryEntry["status"]): HistoryStatusColour {
  if (status === "success") return "success";
  if (status === "cancelled") return "warning";
  return "danger";
}

export const EXPLAIN_NEEDS_RUN = "EXPLAIN of a write statement needs Run.";
export const EXPLAIN_ONE_STATEMENT = "Select one statement to explain.";
export const EXPLAIN_FAILED = "Explain failed.";

export type ExplainChoice =
  { kind: "statement"; statement: string } | { kind: "nothing" } | { kind: "several" };

// One statement only: the selection, else the statement at the cursor, else (no editor) the
// whole text when it holds a single statement. A selection or text of several statements is
// refused rather than explained as one text, which would run every statement after the first;
// a selection holding no statement counts as none.
export async function explainChoice(
  read: StatementReader,
  sql: string,
  editor: EditorSnapshot | null,
): Promise<ExplainChoice> {
  let chosen: string | null = sql;
  if (editor) {
    const selected = editor.selection !== "" && (await read(editor.selection)).length > 0;
    chosen = selected ? editor.selection : await statementAtOffset(read, sql, editor.cursorOffset);
  }
  if (chosen === null) return { kind: "nothing" };
  // The piece at the cursor is read again on its own: after a DELIMITER change it may hold
  // several statements for ";".
  const pieces = await read(chosen);
  if (pieces.length === 0) return { kind: "nothing" };
  if (pieces.length > 1) return { kind: "several" };
  return { kind: "statement", statement: statementText(chosen, pieces[0]) };
}
