// A query tab's outcome under its editor: the error of the last failed run over the result of
// the last completed one, which a failure leaves in place. Server texts are drawn as text.
import { memo } from "react";
import { useStore } from "zustand";
import { Spinner } from "../../components/ui/spinner";
import { layoutStore } from "../../stores/layout-store";
import type { QueryTab } from "../../stores/tab-store";
import { ResultGrid } from "./result-grid";
import { ResultStatusBar } from "./result-status-bar";

type Outcome = Pick<QueryTab, "title" | "isRunning" | "lastResult" | "lastError">;

// Memoised on the outcome alone: typing in the editor changes the tab's text on every key and
// must not redraw a large grid each time.
export const QueryResults = memo(function QueryResults(tab: Outcome) {
  const height = useStore(layoutStore, (s) => s.bottomPanelHeight);
  const result = tab.lastResult;
  return (
    <section
      className="flex shrink-0 flex-col border-t border-border bg-surface"
      style={{ height }}
      aria-label="Results"
      data-testid="query-results"
    >
      {tab.isRunning && (
        <div className="flex h-7 shrink-0 items-center gap-2 border-b border-border px-3 text-2xs text-muted-foreground" role="status">
          <Spinner /> Running…
        </div>
      )}
      {tab.lastError && (
        <div className="shrink-0 border-b border-border bg-danger/10 px-3 py-2 text-xs" role="alert" data-testid="query-error">
          <p className="whitespace-pre-wrap break-words text-danger">{tab.lastError.message}</p>
          {tab.lastError.hint && <p className="mt-1 whitespace-pre-wrap break-words text-muted-foreground">{tab.lastError.hint}</p>}
        </div>
      )}
      {result ? (
        <>
          <ResultStatusBar tab={{ title: tab.title }} result={result} />
          <ResultGrid columns={result.columns} rows={result.rows} />
        </>
      ) : (
        !tab.isRunning &&
        !tab.lastError && <p className="m-auto text-xs text-subtle-foreground">Run a statement to see its result here.</p>
      )}
    </section>
  );
});
