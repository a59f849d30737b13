// A data tab: one page of a table, view, collection or key at a time, with a filter, the page
// size, paging, and the statement that would show the same page. Only the latest fetch lands.
import { ChevronLeft, ChevronRight, Code, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { toAppError } from "../../api/client";
import { queryApi } from "../../api/commands";
import type { AppError, ConnectionProfile, QueryResult } from "../../api/types";
import { ErrorBlock } from "../../components/error-block";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "../../components/ui/select";
import { Spinner } from "../../components/ui/spinner";
import { newId } from "../../lib/id";
import { connectionStore } from "../../stores/connection-store";
import { settingsStore } from "../../stores/settings-store";
import { tabStore, type ObjectTab } from "../../stores/tab-store";
import { trimBlanks } from "../../lib/blanks";
import { latestOnly } from "../../lib/latest-only";
import { ResultGrid } from "../../components/result-grid/result-grid";
import {
  buildEquivalentQuery,
  initialPageSize,
  nextDisabled,
  PAGE_SIZES,
  previousDisabled,
  previousOffset,
  rangeText,
} from "./data-view-logic";

export function DataView(props: { tab: ObjectTab }) {
  const profile = useStore(connectionStore, (s) => s.profileById(props.tab.connectionId));
  if (!profile) {
    return (
      <div className="m-auto text-sm text-danger" data-testid="data-view">
        This connection no longer exists.
      </div>
    );
  }
  return <DataViewBody tab={props.tab} profile={profile} />;
}

function DataViewBody({ tab, profile }: { tab: ObjectTab; profile: ConnectionProfile }) {
  const [pageSize, setPageSize] = useState(() =>
    initialPageSize(settingsStore.getState().appSettings.defaultRowLimit),
  );
  const [offset, setOffset] = useState(0);
  const [input, setInput] = useState("");
  const [filter, setFilter] = useState("");
  const [page, setPage] = useState<QueryResult | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<AppError | null>(null);
  const [refreshes, setRefreshes] = useState(0);
  const guard = useRef(latestOnly());
  const engine = profile.target.engine;
  const pathKey = JSON.stringify(tab.path);

  useEffect(() => {
    const ticket = guard.current.take();
    setLoading(true);
    setError(null);
    const trimmed = trimBlanks(filter);
    queryApi
      .fetchTableData({
        connectionId: tab.connectionId,
        path: JSON.parse(pathKey) as string[],
        opts: { limit: pageSize, offset, sort: null, filter: trimmed === "" ? null : trimmed },
        queryToken: newId(),
      })
      .then(
        (result) => {
          if (guard.current.isLatest(ticket)) setPage(result);
        },
        (e) => {
          if (guard.current.isLatest(ticket)) setError(toAppError(e));
        },
      )
      .finally(() => {
        if (guard.current.isLatest(ticket)) setLoading(false);
      });
  }, [tab.connectionId, pathKey, pageSize, offset, filter, refreshes]);

  useEffect(() => () => guard.current.retire(), []);

  const total = page?.rowCount ?? null;
  const received = page?.rows.length ?? 0;
  const equivalent = buildEquivalentQuery(engine, tab.path, filter, pageSize, offset);

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="data-view">
      <div
        className="flex shrink-0 flex-wrap items-center gap-2 border-b border-border px-3 py-1.5 text-xs"
        data-testid="data-toolbar"
      >
        <Input
          className="h-7 min-w-[220px] flex-1 font-mono text-xs"
          aria-label="Filter"
          placeholder={
            engine === "mongodb"
              ? 'Filter, e.g. {"status":"active"}'
              : "Filter, e.g. status = 'active'"
          }
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              setOffset(0);
              setFilter(input);
            }
          }}
        />
        <Select
          value={String(pageSize)}
          onValueChange={(v) => {
            setPageSize(Number(v));
            setOffset(0);
          }}
        >
          <SelectTrigger className="h-7 w-[112px] text-xs" aria-label="Page size">
            <SelectValue placeholder={`${pageSize} rows`} />
          </SelectTrigger>
          <SelectContent>
            {PAGE_SIZES.map((n) => (
              <SelectItem key={n} value={String(n)}>
                {`${n} rows`}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Previous page"
          disabled={previousDisabled(offset)}
          onClick={() => setOffset(previousOffset(offset, pageSize))}
        >
          <ChevronLeft size={14} aria-hidden />
        </Button>
        <span className="tabular-nums text-muted-foreground" data-testid="data-range">
          {rangeText(offset, received, total)}
        </span>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Next page"
          disabled={nextDisabled(offset, pageSize, total)}
          onClick={() => setOffset(offset + pageSize)}
        >
          <ChevronRight size={14} aria-hidden />
        </Button>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Refresh"
          onClick={() => setRefreshes((n) => n + 1)}
        >
          <RefreshCw size={14} aria-hidden />
        </Button>
      </div>
      {equivalent !== null && (
        <div className="flex h-7 shrink-0 items-center gap-2 border-b border-border-subtle px-3 text-2xs text-muted-foreground">
          <Code size={12} className="shrink-0" aria-hidden />
          <span
            className="min-w-0 flex-1 truncate font-mono"
            title={equivalent}
            data-testid="equivalent-query"
          >
            {equivalent}
          </span>
          <Button
            variant="link"
            size="sm"
            className="h-6 px-1 text-2xs"
            onClick={() =>
              tabStore
                .getState()
                .openQueryTab(tab.connectionId, { sql: equivalent, title: tab.title })
            }
          >
            Open in editor
          </Button>
        </div>
      )}
      {loading ? (
        <div className="m-auto flex items-center gap-2 text-xs text-muted-foreground" role="status">
          <Spinner /> Loading…
        </div>
      ) : error ? (
        <ErrorBlock error={error} testId="data-error" />
      ) : (
        page && <ResultGrid columns={page.columns} rows={page.rows} />
      )}
    </div>
  );
}
