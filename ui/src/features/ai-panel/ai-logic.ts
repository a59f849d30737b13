// The AI panel's decisions that need no page: which tab and database the context comes from,
// the schema outline, the result sample, the character estimate and the request's context.
import { forEachRow, type ResultRows } from "../../api/answer-rows";
import type {
  AiContext,
  AiContextLimits,
  ConnectionProfile,
  ExplorerNode,
  QueryResult,
  ResultColumn,
} from "../../api/types";
import type { QueryTab, Tab } from "../../stores/tab-store";
import { cellText } from "../../components/result-grid/cells";

export interface ContextSource {
  relatedTab: Tab | null;
  queryTab: QueryTab | null;
  database: string | null;
}

export const isMultiDatabaseProfile = (p: ConnectionProfile | null | undefined) =>
  !!p && p.target.engine === "postgres" && !p.target.database;

export function aiContextSource(
  activeTab: Tab | null,
  profile: ConnectionProfile | null | undefined,
): ContextSource {
  const relatedTab =
    activeTab && profile && activeTab.connectionId === profile.id ? activeTab : null;
  const queryTab = relatedTab?.kind === "query" ? relatedTab : null;
  let database: string | null = null;
  if (queryTab) database = queryTab.database;
  else if (relatedTab && relatedTab.kind !== "query" && isMultiDatabaseProfile(profile))
    database = relatedTab.path[0] ?? null;
  return { relatedTab, queryTab, database };
}

export type Browse = (connectionId: string, path: string[]) => Promise<ExplorerNode[]>;

export const OUTLINE_ROOTS = 12;
export const OUTLINE_CHILDREN = 30;

// One root after another; a failing root call fails the whole outline, a failing child call
// only shortens its root's line.
export async function buildSchemaOutline(
  browse: Browse,
  connectionId: string,
  database: string | null,
): Promise<string> {
  const base = database ? [database] : [];
  const roots = await browse(connectionId, base);
  const lines: string[] = [];
  for (const root of roots.slice(0, OUTLINE_ROOTS)) {
    if (!root.hasChildren) {
      lines.push(`${root.kind} ${root.name}`);
      continue;
    }
    let children: ExplorerNode[];
    try {
      children = await browse(connectionId, [...base, root.id]);
    } catch {
      lines.push(`${root.kind} ${root.name}`);
      continue;
    }
    const names = children
      .slice(0, OUTLINE_CHILDREN)
      .map((c) => c.name)
      .join(", ");
    const more = children.length > OUTLINE_CHILDREN ? `, … (${children.length} total)` : "";
    lines.push(`${root.kind} ${root.name}: ${names}${more}`);
  }
  if (roots.length > OUTLINE_ROOTS) lines.push(`… ${roots.length - OUTLINE_ROOTS} more not shown`);
  return lines.join("\n");
}

export const SAMPLE_ROWS = 20;

export function buildResultSample(rows: ResultRows, columns: readonly ResultColumn[]): string {
  const lines = [columns.map((c) => c.name).join("\t")];
  forEachRow(
    rows,
    (row) => lines.push(columns.map((_, i) => cellText(row[i])).join("\t")),
    SAMPLE_ROWS,
  );
  return lines.join("\n");
}

export interface Inclusion {
  schema: boolean;
  query: boolean;
  sample: boolean;
}

// What may go: a switch counts only while its row is enabled.
export function effectiveInclusion(inclusion: Inclusion, queryTab: QueryTab | null): Inclusion {
  return {
    schema: inclusion.schema,
    query: inclusion.query && queryTab !== null,
    sample: inclusion.sample && queryTab?.lastResult != null,
  };
}

export const SCHEMA_ESTIMATE = 400;

export function estimateChars(inclusion: Inclusion, queryTab: QueryTab | null): number {
  const on = effectiveInclusion(inclusion, queryTab);
  let sum = 0;
  if (on.schema) sum += SCHEMA_ESTIMATE;
  if (on.query && queryTab) sum += queryTab.sql.length;
  if (on.sample && queryTab?.lastResult) sum += resultSampleOf(queryTab.lastResult).length;
  return sum;
}

const resultSampleOf = (r: QueryResult) => buildResultSample(r.rows, r.columns);

export const estimateLine = (sum: number, l: AiContextLimits) =>
  `~${sum.toLocaleString()} characters selected (each field is capped server-side — schema ${l.schemaSummaryChars}, query ${l.queryTextChars}, results ${l.resultSampleChars}).`;

// Parts not included are left out of the object, never sent as null.
export async function buildAskContext(
  inclusion: Inclusion,
  source: ContextSource,
  outline: () => Promise<string>,
): Promise<AiContext> {
  const on = effectiveInclusion(inclusion, source.queryTab);
  const context: AiContext = { resultSampleTruncated: false };
  if (on.schema) context.schemaSummary = await outline();
  if (on.query && source.queryTab) context.queryText = source.queryTab.sql;
  if (on.sample && source.queryTab?.lastResult)
    context.resultSample = resultSampleOf(source.queryTab.lastResult);
  return context;
}

export const remoteTarget = (baseUrl: string) => (baseUrl === "" ? "the configured API" : baseUrl);
export const providerText = (provider: string, baseUrl: string) =>
  provider === "mock" ? "Local / mock" : baseUrl !== "" ? baseUrl : "OpenAI-compatible";
