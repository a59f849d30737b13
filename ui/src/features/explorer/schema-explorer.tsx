import { useVirtualizer } from "@tanstack/react-virtual";
import { RefreshCw, Search, X } from "lucide-react";
import { useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { Spinner } from "../../components/ui/spinner";
import { visibleLines } from "./explorer-logic";
import { createExplorerStore } from "./explorer-store";
import { ExplorerRow } from "./explorer-row";

const ROW_HEIGHT = 26;

// The tree of one open connection; the sidebar makes it afresh for each active connection.
export function SchemaExplorer(props: { connectionId: string }) {
  const [store] = useState(() => createExplorerStore(props.connectionId));
  const state = useStore(store);
  const [filter, setFilter] = useState("");
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    store.getState().reset();
  }, [store]);

  // The field answers each keystroke at once; the tree follows when the main thread is free.
  const deferredFilter = useDeferredValue(filter);
  const lines = useMemo(() => visibleLines(state, deferredFilter), [state, deferredFilter]);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    getItemKey: (i) => lines[i].key,
  });

  let body: React.ReactNode;
  if (state.topError !== null) {
    body = (
      <p className="px-3 py-2 text-xs text-danger" data-testid="explorer-error">
        {state.topError}
      </p>
    );
  } else if (state.topLevel === null) {
    body = (
      <div className="flex items-center gap-2 px-3 py-2 text-xs text-muted-foreground">
        <Spinner size={14} />
        Loading…
      </div>
    );
  } else if (state.topLevel.length === 0) {
    body = <p className="px-3 py-2 text-xs text-muted-foreground">No objects found.</p>;
  } else {
    body = (
      <div
        role="tree"
        aria-label="Schema"
        style={{ height: virtualizer.getTotalSize(), position: "relative" }}
      >
        {virtualizer.getVirtualItems().map((item) => {
          const line = lines[item.index];
          return (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              style={{
                position: "absolute",
                top: 0,
                left: 0,
                right: 0,
                transform: `translateY(${item.start}px)`,
              }}
            >
              {line.type === "node" ? (
                <ExplorerRow
                  node={line.node}
                  path={line.path}
                  depth={line.depth}
                  connectionId={props.connectionId}
                  expanded={state.expanded.has(line.key)}
                  loading={state.loading.has(line.key)}
                  onToggle={() => store.getState().toggle(line.path, line.node)}
                  onRefresh={() => void store.getState().load(line.path)}
                />
              ) : (
                <p
                  className="truncate py-1 pr-2 text-2xs text-danger"
                  style={{ paddingLeft: 20 + 14 * line.depth }}
                  title={line.message}
                  data-testid="node-error"
                >
                  {line.message}
                </p>
              )}
            </div>
          );
        })}
      </div>
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="schema-explorer">
      <div className="flex items-center gap-1 border-b border-border-subtle px-2 py-1.5">
        <div className="relative flex flex-1 items-center">
          <Search
            size={13}
            className="pointer-events-none absolute left-2 text-subtle-foreground"
            aria-hidden
          />
          <input
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            placeholder="Filter..."
            aria-label="Filter objects"
            className="h-7 w-full rounded-md border border-border bg-surface pl-7 pr-7 text-xs text-foreground placeholder:text-subtle-foreground focus-visible:border-transparent"
          />
          {filter !== "" && (
            <button
              type="button"
              aria-label="Clear filter"
              onClick={() => setFilter("")}
              className="absolute right-1.5 rounded-sm p-0.5 text-muted-foreground hover:text-foreground"
            >
              <X size={12} aria-hidden />
            </button>
          )}
        </div>
        <button
          type="button"
          aria-label="Refresh"
          title="Refresh"
          onClick={() => void store.getState().load([])}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-surface-raised hover:text-foreground"
        >
          <RefreshCw size={13} aria-hidden />
        </button>
      </div>
      <div
        ref={scrollRef}
        className="min-h-0 flex-1 overflow-auto py-1"
        data-testid="explorer-body"
      >
        {body}
      </div>
    </div>
  );
}
