// The order the back end lists records in (SQLite's NOCASE: ASCII letters folded to lower case,
// then code point by code point), so that a saved record lands where the next list puts it.
export function compareNoCase(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = foldAscii(x[i].codePointAt(0)!) - foldAscii(y[i].codePointAt(0)!);
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

function foldAscii(c: number): number {
  return c >= 0x41 && c <= 0x5a ? c + 0x20 : c;
}

// Replaces the record with the same id or appends it, then sorts by name (stable).
export function sortedMerge<T extends { id: string; name: string }>(
  list: readonly T[],
  saved: T,
): T[] {
  const index = list.findIndex((item) => item.id === saved.id);
  const next = index >= 0 ? list.map((item, i) => (i === index ? saved : item)) : [...list, saved];
  return next.sort((a, b) => compareNoCase(a.name, b.name));
}
