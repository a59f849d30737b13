// Shared formatting of durations, counts, relative times and long texts.

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60000) {
    const seconds = ms / 1000;
    return `${seconds.toFixed(seconds < 10 ? 2 : 1)}s`;
  }
  const minutes = Math.floor(ms / 60000);
  const rest = Math.round((ms - minutes * 60000) / 1000);
  return `${minutes}m ${rest}s`;
}

const countFormat = new Intl.NumberFormat("en-US");

export function formatCount(value: number | null | undefined): string {
  if (value === null || value === undefined) return "—";
  return countFormat.format(value);
}

const relativeFormat = new Intl.RelativeTimeFormat("en", { numeric: "auto" });

const UNITS: ReadonlyArray<[Intl.RelativeTimeFormatUnit, number]> = [
  ["second", 60],
  ["minute", 60],
  ["hour", 24],
  ["day", 30],
  ["month", 12],
];

// `now` is a seam for tests; the screens use the clock.
export function formatRelativeTime(timestamp: string, now: number = Date.now()): string {
  let value = Math.round((Date.parse(timestamp) - now) / 1000);
  let unit: Intl.RelativeTimeFormatUnit = "year";
  let found = false;
  for (const [name, limit] of UNITS) {
    if (Math.abs(value) < limit) {
      unit = name;
      found = true;
      break;
    }
    value /= limit;
  }
  if (!found) unit = "year";
  // Math.round rounds halves toward positive infinity; "+ 0" turns -0 into 0 ("now").
  return relativeFormat.format(Math.round(value) + 0, unit);
}

export function truncateText(text: string, n: number): string {
  const chars = Array.from(text);
  if (chars.length <= n) return text;
  return `${chars.slice(0, Math.max(0, n - 1)).join("")}…`;
}
