// Under the active tab: Results and Messages of the active query tab's last run, the local
// History of all connections, and an EXPLAIN of one statement of the active query tab.
// Every server text (errors, hints, notices, statements) is drawn as plain text.
import { ChevronDown, ChevronUp, Play, Trash2 } from "lucide-react";
import { Tabs as TabsPrimitive } from "radix-ui";
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useStore } from "zustand";
import { toAppError } from "../../api/client";
import { historyApi, queryApi, schemaApi } from "../../api/commands";
import type {
  AppError,
  ConnectorCapabilities,
  QueryHistoryEntry,
  QueryResult,
} from "../../api/types";
import { ConfirmDialog } from "../../components/confirm-dialog";
import { ErrorBlock } from "../../components/error-block";
import { ListingError } from "../../components/listing-error";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/spinner";
import { TabsList, TabsTrigger } from "../../components/ui/tabs";
import { formatDuration, formatRelativeTime } from "../../lib/format";
import { newId } from "../../lib/id";
import { classNames } from "../../lib/theme";
import { connectionStore } from "../../stores/connection-store";
import { layoutStore, type BottomTab } from "../../stores/layout-store";
import { tabStore, type Tab } from "../../stores/tab-store";
import { editorSnapshot } from "../../stores/editor-registry";
import { backEndReader } from "../../lib/statement-at-cursor";
import { isMacPlatform } from "../../lib/platform";
import { latestOnly } from "../../lib/latest-only";
import { ResultGrid } from "../../components/result-grid/result-grid";
import { ResultStatusBar } from "../../components/result-grid/result-status-bar";
import {
  EXPLAIN_FAILED,
  EXPLAIN_NEEDS_RUN,
  EXPLAIN_ONE_STATEMENT,
  type ExplainChoice,
  explainChoice,
  historyLine,
  historyStatusColour,
  messagesView,
  resultsView,
  runHint,
} from "./bottom-panel-logic";

const IS_MAC = isMacPlatform(navigator.platform, navigator.userAgent);
const TABS: { value: BottomTab; label: string }[] = [
  { value: "results", label: "Results" },
  { value: "messages", label: "Messages" },
  { value: "history", label: "History" },
  { value: "explain", label: "Explain" },
];
const COLLAPSED_HEIGHT = 32;

export function BottomPanel(props: { tab: Tab | null }) {
  const { tab } = props;
  const collapsed = useStore(layoutStore, (s) => s.bottomPanelCollapsed);
  const height = useStore(layoutStore, (s) => s.bottomPanelHeight);
  const active = useStore(layoutStore, (s) => s.activeBottomTab);
  const profileName = useStore(connectionStore, (s) =>
    tab ? s.profileById(tab.connectionId)?.name : undefined,
  );
  const { setActiveBottomTab, toggleBottomPanel } = layoutStore.getState();

  return (
    <section
      className="relative flex shrink-0 flex-col border-t border-border bg-surface"
      style={{ height: collapsed ? COLLAPSED_HEIGHT : height }}
      aria-label="Bottom panel"
      data-testid="bottom-panel"
      data-collapsed={collapsed ? "true" : undefined}
    >
      {!collapsed && <ResizeHandle height={height} />}
      <TabsPrimitive.Root
        value={active}
        onValueChange={(v) => setActiveBottomTab(v as BottomTab)}
        className="flex min-h-0 flex-1 flex-col"
      >
        <div className="flex h-8 shrink-0 items-center border-b border-border-subtle pr-1">
          <TabsList className="h-8 border-b-0 outline-none" aria-label="Bottom panel tabs">
            {TABS.map((t) => (
              <TabsTrigger
                key={t.value}
                value={t.value}
                onClick={() => setActiveBottomTab(t.value)}
              >
                {t.label}
              </TabsTrigger>
            ))}
          </TabsList>
          <div className="ml-auto flex min-w-0 items-center gap-2">
            {profileName !== undefined && (
              <span className="truncate text-2xs text-subtle-foreground">{profileName}</span>
            )}
            <Button
              variant="ghost"
              size="icon"
              aria-label={collapsed ? "Expand bottom panel" : "Collapse bottom panel"}
              onClick={() => toggleBottomPanel()}
            >
              {collapsed ? (
                <ChevronUp size={14} aria-hidden />
              ) : (
                <ChevronDown size={14} aria-hidden />
              )}
            </Button>
          </div>
        </div>
        {!collapsed && (
          <TabsPrimitive.Content
            value={active}
            className="flex min-h-0 flex-1 flex-col outline-none"
            data-testid={`bottom-${active}`}
          >
            {active === "results" && <ResultsTab tab={tab} />}
            {active === "messages" && <MessagesTab tab={tab} />}
            {active === "history" && <HistoryTab />}
            {active === "explain" && <ExplainTab tab={tab} />}
          </TabsPrimitive.Content>
        )}
      </TabsPrimitive.Root>
    </section>
  );
}

// Dragging up makes the panel taller; the store keeps the height within its bounds.
function ResizeHandle(props: { height: number }) {
  const start = useRef<{ y: number; height: number } | null>(null);
  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    start.current = { y: e.clientY, height: props.height };
    const move = (ev: PointerEvent) => {
      if (start.current)
        layoutStore
          .getState()
          .setBottomPanelHeight(start.current.height + (start.current.y - ev.clientY));
    };
    const up = () => {
      start.current = null;
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <div
      role="separator"
      aria-orientation="horizontal"
      aria-label="Resize bottom panel"
      className="absolute inset-x-0 -top-0.5 z-10 h-1 cursor-row-resize hover:bg-accent/40"
      onPointerDown={onPointerDown}
      data-testid="bottom-panel-resize"
    />
  );
}

const Centred = (props: { children: React.ReactNode; className?: string }) => (
  <div
    className={classNames(
      "m-auto px-4 text-center text-xs text-subtle-foreground",
      props.className,
    )}
  >
    {props.children}
  </div>
);

function ResultsTab(props: { tab: Tab | null }) {
  const view = resultsView(props.tab);
  const title = props.tab?.title ?? "";
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="query-results">
      {view.kind === "no-query-tab" && (
        <Centred>Select a query tab to see its results here.</Centred>
      )}
      {view.kind === "running" && (
        <div className="m-auto flex items-center gap-2 text-xs text-muted-foreground" role="status">
          <Spinner /> Running…
        </div>
      )}
      {view.kind === "error" && <ErrorBlock error={view.error} testId="query-error" />}
      {view.kind === "result" && (
        <>
          <ResultStatusBar tab={{ title }} result={view.result} />
          <ResultGrid columns={view.result.columns} rows={view.result.rows} />
        </>
      )}
      {view.kind === "hint" && <Centred>{runHint(IS_MAC)}</Centred>}
    </div>
  );
}

function MessagesTab(props: { tab: Tab | null }) {
  const view = messagesView(props.tab);
  if (view.kind === "no-query-tab") return <Centred>No messages.</Centred>;
  if (view.kind === "none") return <Centred>No messages for the last run.</Centred>;
  return (
    <div
      className="min-h-0 flex-1 overflow-auto px-3 py-2 font-mono text-xs"
      data-testid="messages"
    >
      {view.error !== null && (
        <p className="whitespace-pre-wrap break-words text-danger">{view.error}</p>
      )}
      {view.notices.map((n, i) => (
        <p key={i} className="whitespace-pre-wrap break-words text-muted-foreground">
          {n}
        </p>
      ))}
    </div>
  );
}

const STATUS_DOT = { success: "bg-success", warning: "bg-warning", danger: "bg-danger" } as const;

function HistoryTab() {
  const [entries, setEntries] = useState<QueryHistoryEntry[]>([]);
  const [loadError, setLoadError] = useState<AppError | null>(null);
  const [loading, setLoading] = useState(true);
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    let live = true;
    historyApi
      .list(null, 200)
      .then(
        (list) => live && setEntries(list),
        (e: unknown) => live && setLoadError(toAppError(e)),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  const clear = async () => {
    setAsking(false);
    try {
      await historyApi.clear();
      setEntries([]);
      setLoadError(null);
    } catch {
      // The list stays as it is.
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="history">
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-border-subtle px-3 text-2xs text-muted-foreground">
        {/* A failed listing has no count: only its error. */}
        {!loadError && <span data-testid="history-count">{entries.length} entries</span>}
        <Button
          variant="ghost"
          size="sm"
          className="ml-auto h-6 text-danger"
          onClick={() => setAsking(true)}
        >
          <Trash2 size={12} aria-hidden />
          Clear
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {loading ? (
          <Centred className="py-4">Loading…</Centred>
        ) : loadError ? (
          <ListingError error={loadError} testId="history-error" />
        ) : entries.length === 0 ? (
          <Centred className="py-4">No queries run yet.</Centred>
        ) : (
          entries.map((e) => <HistoryRow key={e.id} entry={e} />)
        )}
      </div>
      <ConfirmDialog
        open={asking}
        message="Clear all local query history? This cannot be undone."
        onConfirm={() => void clear()}
        onCancel={() => setAsking(false)}
      />
    </div>
  );
}

function HistoryRow({ entry }: { entry: QueryHistoryEntry }) {
  const connectionId = entry.connectionId;
  const disabled = connectionId === null;
  return (
    <button
      type="button"
      disabled={disabled}
      title={disabled ? undefined : "Open in a new query tab"}
      onClick={() =>
        connectionId !== null &&
        tabStore.getState().openQueryTab(connectionId, { sql: entry.statement })
      }
      className={classNames(
        "flex w-full flex-col gap-0.5 border-b border-border-subtle px-3 py-1.5 text-left hover:bg-surface-raised",
        disabled && "cursor-not-allowed opacity-50 hover:bg-transparent",
      )}
      data-testid="history-row"
    >
      <span className="flex min-w-0 items-center gap-2">
        <span
          className={classNames(
            "h-1.5 w-1.5 shrink-0 rounded-full",
            STATUS_DOT[historyStatusColour(entry.status)],
          )}
          data-status={entry.status}
        />
        <span
          className="truncate font-mono text-xs text-foreground"
          data-testid="history-statement"
        >
          {historyLine(entry.statement)}
        </span>
      </span>
      <span className="flex gap-2 pl-3.5 text-2xs text-subtle-foreground">
        <span>{entry.connectionName}</span>
        <span>{formatRelativeTime(entry.executedAt)}</span>
        {entry.durationMs !== null && <span>{formatDuration(entry.durationMs)}</span>}
      </span>
    </button>
  );
}

function ExplainTab(props: { tab: Tab | null }) {
  const { tab } = props;
  const queryTab = tab?.kind === "query" ? tab : null;
  const [capabilities, setCapabilities] = useState<ConnectorCapabilities | null>(null);
  const [plan, setPlan] = useState<QueryResult | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const guard = useRef(latestOnly());
  const kind = tab?.kind ?? null;
  const connectionId = tab?.connectionId ?? null;

  // A new kind or connection forgets the plan; two query tabs of one connection share it.
  useEffect(() => {
    const fetches = guard.current;
    fetches.retire();
    setPlan(null);
    setError(null);
    setRunning(false);
    setCapabilities(null);
    if (kind !== "query" || connectionId === null) return;
    let live = true;
    schemaApi.capabilities(connectionId).then(
      (c) => live && setCapabilities(c),
      () => undefined,
    );
    return () => {
      live = false;
      fetches.retire();
    };
  }, [kind, connectionId]);

  if (!queryTab) return <Centred>Select a query tab first.</Centred>;
  if (capabilities && !capabilities.explain)
    return <Centred>This engine doesn't support explain plans in Quorvane yet.</Centred>;

  const run = async () => {
    const record = tabStore.getState().tabs.find((t) => t.id === queryTab.id);
    if (!record || record.kind !== "query") return;
    const engine =
      connectionStore.getState().profileById(record.connectionId)?.target.engine ?? "sqlite";
    let choice: ExplainChoice;
    try {
      choice = await explainChoice(backEndReader(engine), record.sql, editorSnapshot(record.id));
    } catch (e) {
      setError(toAppError(e).message || EXPLAIN_FAILED);
      return;
    }
    if (choice.kind === "nothing") return;
    if (choice.kind === "several") {
      setError(EXPLAIN_ONE_STATEMENT);
      return;
    }
    const ticket = guard.current.take();
    setRunning(true);
    setError(null);
    try {
      const outcome = await queryApi.run({
        connectionId: record.connectionId,
        statement: `EXPLAIN ${choice.statement}`,
        maxRows: 500,
        timeoutMs: 30000,
        // A write is never explained from here: the back end's confirmation answer is refused.
        confirmed: false,
        queryToken: newId(),
        database: record.database ?? null,
      });
      if (!guard.current.isLatest(ticket)) return;
      if (outcome.type === "completed") setPlan(outcome.result);
      else {
        setPlan(null);
        setError(EXPLAIN_NEEDS_RUN);
      }
    } catch (e) {
      if (!guard.current.isLatest(ticket)) return;
      setError(toAppError(e).message || EXPLAIN_FAILED);
    } finally {
      if (guard.current.isLatest(ticket)) setRunning(false);
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="explain">
      <div className="flex h-9 shrink-0 items-center border-b border-border-subtle px-3">
        <Button variant="outline" size="sm" disabled={running} onClick={() => void run()}>
          {running ? <Spinner /> : <Play size={12} aria-hidden />}
          Run EXPLAIN
        </Button>
      </div>
      {error !== null && (
        <p
          className="whitespace-pre-wrap break-words px-3 py-2 text-xs text-danger"
          role="alert"
          data-testid="explain-error"
        >
          {error}
        </p>
      )}
      {plan ? (
        <ResultGrid columns={plan.columns} rows={plan.rows} />
      ) : (
        error === null && <Centred>Run EXPLAIN to see the plan here.</Centred>
      )}
    </div>
  );
}
