// The data view's decisions that need no page: the equivalent query text, the initial page
// size, the range text and the paging rules, and which of several overlapping fetches may land.
import type { EngineKind } from "../../api/types";
import { formatCount } from "../../lib/format";
import { trimBlanks } from "../../lib/blanks";

export const PAGE_SIZES = [50, 100, 200, 500, 1000] as const;

const doubleQuoted = (part: string) => `"${part.replaceAll('"', '""')}"`;
const backticked = (part: string) => `\`${part.replaceAll("`", "``")}\``;

// The statement a user could type to see the same page, or null when the engine has none.
export function buildEquivalentQuery(
  engine: EngineKind,
  path: readonly string[],
  filter: string,
  pageSize: number,
  offset: number,
): string | null {
  const blank = trimBlanks(filter) === "";
  switch (engine) {
    case "postgres":
    case "sqlite":
    case "clickhouse":
    case "mysql": {
      const quote = engine === "mysql" ? backticked : doubleQuoted;
      const name = path.map(quote).join(".");
      const where = blank ? "" : ` WHERE ${filter}`;
      return `SELECT * FROM ${name}${where} LIMIT ${pageSize} OFFSET ${offset};`;
    }
    case "mongodb":
      if (path.length !== 2) return null;
      return `db.${path[1]}.find(${blank ? "{}" : trimBlanks(filter)}).skip(${offset}).limit(${pageSize})`;
    default:
      return null;
  }
}

// The smaller of the settings' row limit and 500; 100 when the limit is 0 (no limit).
export function initialPageSize(defaultRowLimit: number): number {
  if (defaultRowLimit <= 0) return 100;
  return Math.min(defaultRowLimit, 500);
}

// "{first}-{last}" and " of {total}" when the total is known.
export function rangeText(offset: number, received: number, total: number | null): string {
  const first = total === 0 ? 0 : offset + 1;
  const range = `${first}-${offset + received}`;
  return total === null ? range : `${range} of ${formatCount(total)}`;
}

export const previousDisabled = (offset: number) => offset <= 0;
export const previousOffset = (offset: number, pageSize: number) => Math.max(0, offset - pageSize);

// With an unknown total Next is always available.
export const nextDisabled = (offset: number, pageSize: number, total: number | null) =>
  total !== null && offset + pageSize >= total;
