// Pure rules of the schema tree: keys, the filter, the row list, menus and "New Query".
import type { EngineKind, ExplorerNode, ObjectKind } from "../../api/types";

export const pathKey = (path: readonly string[]): string => JSON.stringify(path);
export const TOP_KEY = pathKey([]);

export interface ExplorerState {
  topLevel: ExplorerNode[] | null;
  topError: string | null;
  expanded: ReadonlySet<string>;
  children: ReadonlyMap<string, ExplorerNode[]>;
  loading: ReadonlySet<string>;
  errors: ReadonlyMap<string, string>;
}

export const EMPTY_EXPLORER: ExplorerState = {
  topLevel: null,
  topError: null,
  expanded: new Set(),
  children: new Map(),
  loading: new Set(),
  errors: new Map(),
};

export function normaliseFilter(text: string): string {
  return text.trim().toLowerCase();
}

// The key of a child from its parent's key, without building and writing the whole path again:
// the tree's filter visits every loaded node on each keystroke.
export function childKey(parentKey: string, id: string): string {
  return parentKey === TOP_KEY
    ? `[${JSON.stringify(id)}]`
    : `${parentKey.slice(0, -1)},${JSON.stringify(id)}]`;
}

function passesByKey(
  node: ExplorerNode,
  key: string,
  filter: string,
  children: ReadonlyMap<string, ExplorerNode[]>,
): boolean {
  if (filter === "" || node.name.toLowerCase().includes(filter)) return true;
  const loaded = node.hasChildren ? children.get(key) : undefined;
  return (
    loaded !== undefined &&
    loaded.some((child) => passesByKey(child, childKey(key, child.id), filter, children))
  );
}

// A node passes when its name holds the filter or a descendant already loaded does; nothing
// unloaded is searched. `filter` is already normalised.
export function passesFilter(
  node: ExplorerNode,
  path: readonly string[],
  filter: string,
  children: ReadonlyMap<string, ExplorerNode[]>,
): boolean {
  return passesByKey(node, pathKey(path), filter, children);
}

export function metadataSuffix(node: ExplorerNode): string | null {
  const meta = node.metadata;
  if (!meta) return null;
  const parts: string[] = [];
  if (typeof meta.dataType === "string") parts.push(meta.dataType);
  if (typeof meta.ttlSeconds === "number" && meta.ttlSeconds !== -1)
    parts.push(`ttl ${meta.ttlSeconds}s`);
  return parts.length === 0 ? null : parts.join(" ");
}

export type ExplorerLine =
  | { type: "node"; node: ExplorerNode; path: string[]; key: string; depth: number }
  | { type: "error"; key: string; message: string; depth: number };

// The rows the tree shows, top to bottom, for the virtualised list.
export function visibleLines(state: ExplorerState, filterText: string): ExplorerLine[] {
  const filter = normaliseFilter(filterText);
  const lines: ExplorerLine[] = [];
  const walk = (
    nodes: readonly ExplorerNode[],
    parent: readonly string[],
    parentKey: string,
    depth: number,
  ) => {
    for (const node of nodes) {
      const key = childKey(parentKey, node.id);
      if (!passesByKey(node, key, filter, state.children)) continue;
      const path = [...parent, node.id];
      lines.push({ type: "node", node, path, key, depth });
      if (!node.hasChildren || !state.expanded.has(key)) continue;
      const error = state.errors.get(key);
      if (error !== undefined)
        lines.push({ type: "error", key: `${key}#error`, message: error, depth });
      const loaded = state.children.get(key);
      if (loaded) walk(loaded, path, key, depth + 1);
    }
  };
  walk(state.topLevel ?? [], [], TOP_KEY, 0);
  return lines;
}

export type NodeMenuItem = "open-data" | "view-structure" | "new-query" | "copy-name" | "refresh";

const DATA_KINDS: readonly ObjectKind[] = ["table", "view", "collection", "key"];
const STRUCTURE_KINDS: readonly ObjectKind[] = ["table", "view", "collection", "function"];
const NO_QUERY_KINDS: readonly ObjectKind[] = ["column", "index"];

export function nodeMenuItems(kind: ObjectKind, hasChildren: boolean): NodeMenuItem[] {
  const items: NodeMenuItem[] = [];
  if (DATA_KINDS.includes(kind)) items.push("open-data");
  if (STRUCTURE_KINDS.includes(kind)) items.push("view-structure");
  if (!NO_QUERY_KINDS.includes(kind)) items.push("new-query");
  items.push("copy-name");
  if (hasChildren) items.push("refresh");
  return items;
}

export interface NewQuery {
  sql: string;
  database: string | null;
}

// A PostgreSQL profile without a database lists the server's databases at the top: its query
// tabs run in the database the node sits in.
export function newQueryFor(
  node: ExplorerNode,
  path: readonly string[],
  engine: EngineKind,
  profileDatabase: string | null,
): NewQuery {
  const allDatabases = engine === "postgres" && !profileDatabase;
  const database = allDatabases ? (path[0] ?? null) : null;
  if (allDatabases && node.kind === "namespace") return { sql: "", database };
  return { sql: `SELECT *\nFROM ${node.qualifiedName}\nLIMIT 100;`, database };
}
