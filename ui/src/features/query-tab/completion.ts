// Schema-aware completion without the editor: the bounded catalogue walk, the per-connection
// cache, the names a text refers to and the suggestions built from them. The editor side
// (completion-provider.ts) only adapts these to its own types.
import type { ColumnInfo, ExplorerNode, ObjectStructure } from "../../api/types";

export interface CompletionContext {
  connectionId: string;
  database: string | null;
}

export interface TableEntry {
  name: string;
  qualifiedName: string;
  path: string[];
}

export interface CatalogueSource {
  browse: (connectionId: string, path: string[]) => Promise<ExplorerNode[]>;
  describe: (connectionId: string, path: string[]) => Promise<ObjectStructure>;
}

export const WALK_LIMITS = { maxDepth: 2, nodesPerAnswer: 30, maxTables: 500 } as const;

// Depth first, one call at a time; a failing call prunes its branch only. A failure of the
// root call rejects, so that the cache does not keep an empty list for good.
export async function collectTables(
  source: CatalogueSource,
  context: CompletionContext,
): Promise<TableEntry[]> {
  const tables: TableEntry[] = [];
  const walk = async (path: string[], depth: number): Promise<void> => {
    if (depth > WALK_LIMITS.maxDepth || tables.length >= WALK_LIMITS.maxTables) return;
    let nodes: ExplorerNode[];
    try {
      nodes = await source.browse(context.connectionId, path);
    } catch (e) {
      if (depth === 0) throw e;
      return;
    }
    for (const node of nodes.slice(0, WALK_LIMITS.nodesPerAnswer)) {
      if (tables.length >= WALK_LIMITS.maxTables) return;
      const nodePath = [...path, node.id];
      if (node.kind === "table" || node.kind === "view") {
        tables.push({ name: node.name, qualifiedName: node.qualifiedName, path: nodePath });
      } else if (node.hasChildren) {
        await walk(nodePath, depth + 1);
      }
    }
  };
  await walk(context.database ? [context.database] : [], 0);
  return tables;
}

interface CacheEntry {
  tables: Promise<TableEntry[]>;
  columnsByQualifiedName: Map<string, Promise<ColumnInfo[]>>;
}

export const cacheKey = (context: CompletionContext) =>
  `${context.connectionId}::${context.database ?? ""}`;

// Pending lookups are shared so concurrent requests make one walk and one description per
// table; a failed one is dropped again, so the next request asks anew (a connection that was
// closed once must not lose completion for the life of the page).
export class SchemaCache {
  private readonly entries = new Map<string, CacheEntry>();

  constructor(private readonly source: CatalogueSource) {}

  private entry(context: CompletionContext): CacheEntry {
    const key = cacheKey(context);
    let entry = this.entries.get(key);
    if (!entry) {
      const tables = collectTables(this.source, context);
      const created: CacheEntry = { tables, columnsByQualifiedName: new Map() };
      tables.catch(() => {
        if (this.entries.get(key) === created) this.entries.delete(key);
      });
      this.entries.set(key, created);
      entry = created;
    }
    return entry;
  }

  tables(context: CompletionContext): Promise<TableEntry[]> {
    return this.entry(context).tables;
  }

  // Never rejects: a failed description gives no columns this time and is asked again later.
  columns(context: CompletionContext, table: TableEntry): Promise<ColumnInfo[]> {
    const map = this.entry(context).columnsByQualifiedName;
    const known = map.get(table.qualifiedName);
    if (known) return known;
    const pending = this.source.describe(context.connectionId, table.path).then(
      (structure) => structure.columns,
      () => {
        if (map.get(table.qualifiedName) === pending) map.delete(table.qualifiedName);
        return [] as ColumnInfo[];
      },
    );
    map.set(table.qualifiedName, pending);
    return pending;
  }

  clear(): void {
    this.entries.clear();
  }
}

const REFERENCE_PATTERN =
  /\b(?:FROM|JOIN|UPDATE|INTO)\s+([a-zA-Z_][\w$]*(?:\.[a-zA-Z_][\w$]*){0,2})/gi;

// Lower-cased names written after FROM, JOIN, UPDATE or INTO, each also by its last part.
export function referencedNames(text: string): Set<string> {
  const names = new Set<string>();
  for (const match of text.matchAll(REFERENCE_PATTERN)) {
    const name = match[1].toLowerCase();
    names.add(name);
    names.add(name.slice(name.lastIndexOf(".") + 1));
  }
  return names;
}

export function referencedTables(
  tables: readonly TableEntry[],
  names: ReadonlySet<string>,
): TableEntry[] {
  return tables.filter(
    (t) => names.has(t.name.toLowerCase()) || names.has(t.qualifiedName.toLowerCase()),
  );
}

export interface Suggestion {
  label: string;
  insertText: string;
  kind: "field" | "struct";
  detail: string;
  sortText: string;
}

// Columns of the referenced tables first (by their sort texts), then every table.
export function buildSuggestions(
  tables: readonly TableEntry[],
  columnsOfReferenced: ReadonlyArray<{ table: TableEntry; columns: readonly ColumnInfo[] }>,
): Suggestion[] {
  const out: Suggestion[] = [];
  for (const { table, columns } of columnsOfReferenced) {
    for (const column of columns) {
      out.push({
        label: column.name,
        insertText: column.name,
        kind: "field",
        detail: `${column.dataType}${column.isPrimaryKey ? " · PK" : ""} — ${table.name}`,
        sortText: `0_${column.name}`,
      });
    }
  }
  for (const table of tables) {
    out.push({
      label: table.name,
      insertText: table.name,
      kind: "struct",
      detail: "table",
      sortText: `1_${table.name}`,
    });
  }
  return out;
}

// The whole suggestion list for a text; any failure gives an empty list.
export async function suggestionsFor(
  cache: SchemaCache,
  context: CompletionContext,
  text: string,
): Promise<Suggestion[]> {
  try {
    const tables = await cache.tables(context);
    const referenced = referencedTables(tables, referencedNames(text));
    const columns = await Promise.all(
      referenced.map(async (table) => ({ table, columns: await cache.columns(context, table) })),
    );
    return buildSuggestions(tables, columns);
  } catch {
    return [];
  }
}
