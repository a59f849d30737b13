import { create } from "zustand";
import { holdRows } from "../api/answer-rows";
import type { AppError, ObjectKind, QueryResult, RiskAssessment } from "../api/types";
import { newId } from "../lib/id";

export interface PendingConfirmation {
  risk: RiskAssessment;
  environment: string;
  connectionName: string;
}

export interface QueryTab {
  id: string;
  kind: "query";
  connectionId: string;
  title: string;
  sql: string;
  isDirty: boolean;
  isRunning: boolean;
  queryToken: string | null;
  lastResult: QueryResult | null;
  lastError: AppError | null;
  pendingConfirmation: PendingConfirmation | null;
  pendingAutoRun: boolean;
  database: string | null;
}

export interface ObjectTab {
  id: string;
  kind: "data" | "structure";
  connectionId: string;
  title: string;
  path: string[];
  objectKind: ObjectKind;
}

export type Tab = QueryTab | ObjectTab;

export interface QueryTabOptions {
  title?: string;
  sql?: string;
  autoRun?: boolean;
  database?: string | null;
}

interface TabState {
  tabs: Tab[];
  activeTabId: string | null;
  openQueryTab: (connectionId: string, options?: QueryTabOptions) => string;
  openDataTab: (
    connectionId: string,
    path: string[],
    title: string,
    objectKind: ObjectKind,
  ) => string;
  openStructureTab: (
    connectionId: string,
    path: string[],
    title: string,
    objectKind: ObjectKind,
  ) => string;
  closeTab: (id: string) => void;
  closeOthers: (id: string) => void;
  closeAllForConnection: (connectionId: string) => void;
  duplicateTab: (id: string) => string | null;
  renameTab: (id: string, title: string) => void;
  setActiveTab: (id: string) => void;
  updateQueryTab: (id: string, patch: Partial<Omit<QueryTab, "id" | "kind">>) => void;
}

// Element by element: ids may hold spaces, so joining them would make two paths one.
export const pathKey = (path: readonly string[]) => JSON.stringify(path);

// The tab that takes the closed one's place: the one to its right, else the new last one.
export function nextActiveTabId(
  tabs: readonly Tab[],
  activeTabId: string | null,
  closedId: string,
): string | null {
  if (closedId !== activeTabId) return activeTabId;
  const index = tabs.findIndex((t) => t.id === closedId);
  const rest = tabs.filter((t) => t.id !== closedId);
  if (rest.length === 0) return null;
  return rest[Math.min(index, rest.length - 1)].id;
}

function freshQueryTab(
  connectionId: string,
  title: string,
  sql: string,
  database: string | null,
): QueryTab {
  return {
    id: newId(),
    kind: "query",
    connectionId,
    title,
    sql,
    isDirty: false,
    isRunning: false,
    queryToken: null,
    lastResult: null,
    lastError: null,
    pendingConfirmation: null,
    pendingAutoRun: false,
    database,
  };
}

// React keeps each component's previous render until that component renders again, and the render
// before a result was replaced (or its tab closed) still holds the old rows. One more render,
// once the change is on screen, lets go of them: every tab record is renewed, so every view of
// one renders again.
const holdsResult = (t: Tab) => t.kind === "query" && t.lastResult !== null;

const resultsOf = (tabs: readonly Tab[]) =>
  new Set(tabs.flatMap((t) => (t.kind === "query" && t.lastResult ? [t.lastResult] : [])));

export const tabStore = create<TabState>()((set, get) => {
  // The results that tabs hold: a large one gives its memory back as soon as no tab (and no
  // screen or export, which hold it too) uses it any more.
  const held = new Map<QueryResult, () => void>();
  let settling = false;
  const settleAfterResultLeft = () => {
    if (settling) return;
    settling = true;
    setTimeout(() => {
      settling = false;
      set((s) => ({ tabs: s.tabs.map((t) => ({ ...t })) }));
    }, 0);
  };
  // Sets the next state; when a result leaves it (replaced, or its tab closed), one more render follows.
  const change = (next: (s: TabState) => Partial<TabState>) => {
    const before = get().tabs;
    set(next);
    const after = resultsOf(get().tabs);
    for (const result of after) if (!held.has(result)) held.set(result, holdRows(result.rows));
    for (const [result, release] of held) {
      if (after.has(result)) continue;
      held.delete(result);
      release();
    }
    if (before.some((t) => holdsResult(t) && !after.has((t as QueryTab).lastResult!)))
      settleAfterResultLeft();
  };

  const openObjectTab = (
    kind: "data" | "structure",
    connectionId: string,
    path: string[],
    title: string,
    objectKind: ObjectKind,
  ): string => {
    const key = pathKey(path);
    const existing = get().tabs.find(
      (t) => t.kind === kind && t.connectionId === connectionId && pathKey(t.path) === key,
    );
    if (existing) {
      set({ activeTabId: existing.id });
      return existing.id;
    }
    const tab: ObjectTab = {
      id: newId(),
      kind,
      connectionId,
      title: kind === "structure" ? `${title} (structure)` : title,
      path: [...path],
      objectKind,
    };
    set((s) => ({ tabs: [...s.tabs, tab], activeTabId: tab.id }));
    return tab.id;
  };

  return {
    tabs: [],
    activeTabId: null,

    openQueryTab: (connectionId, options = {}) => {
      const open = get().tabs.filter(
        (t) => t.kind === "query" && t.connectionId === connectionId,
      ).length;
      const tab = freshQueryTab(
        connectionId,
        options.title ?? `Query ${open + 1}`,
        options.sql ?? "",
        options.database ?? null,
      );
      tab.pendingAutoRun = options.autoRun ?? false;
      set((s) => ({ tabs: [...s.tabs, tab], activeTabId: tab.id }));
      return tab.id;
    },

    openDataTab: (connectionId, path, title, objectKind) =>
      openObjectTab("data", connectionId, path, title, objectKind),
    openStructureTab: (connectionId, path, title, objectKind) =>
      openObjectTab("structure", connectionId, path, title, objectKind),

    closeTab: (id) =>
      change((s) => ({
        tabs: s.tabs.filter((t) => t.id !== id),
        activeTabId: nextActiveTabId(s.tabs, s.activeTabId, id),
      })),

    closeOthers: (id) =>
      change((s) => {
        const keep = s.tabs.filter((t) => t.id === id);
        return keep.length === 0 ? {} : { tabs: keep, activeTabId: id };
      }),

    closeAllForConnection: (connectionId) =>
      change((s) => {
        const tabs = s.tabs.filter((t) => t.connectionId !== connectionId);
        const activeStays = tabs.some((t) => t.id === s.activeTabId);
        return { tabs, activeTabId: activeStays ? s.activeTabId : (tabs[0]?.id ?? null) };
      }),

    duplicateTab: (id) => {
      const source = get().tabs.find((t) => t.id === id);
      if (!source) return null;
      const copy: Tab =
        source.kind === "query"
          ? freshQueryTab(source.connectionId, `${source.title} copy`, source.sql, source.database)
          : { ...source, path: [...source.path], id: newId(), title: `${source.title} copy` };
      set((s) => ({ tabs: [...s.tabs, copy], activeTabId: copy.id }));
      return copy.id;
    },

    renameTab: (id, title) =>
      set((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, title } : t)) })),

    setActiveTab: (id) => set({ activeTabId: id }),

    updateQueryTab: (id, patch) =>
      change((s) => ({
        tabs: s.tabs.map((t) =>
          t.id === id && t.kind === "query" ? { ...t, ...patch, id: t.id, kind: "query" } : t,
        ),
      })),
  };
});
