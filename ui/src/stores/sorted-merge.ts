const collator = new Intl.Collator();

// Replaces the record with the same id or appends it, then sorts by name (stable).
export function sortedMerge<T extends { id: string; name: string }>(list: readonly T[], saved: T): T[] {
  const index = list.findIndex((item) => item.id === saved.id);
  const next = index >= 0 ? list.map((item, i) => (i === index ? saved : item)) : [...list, saved];
  return next.sort((a, b) => collator.compare(a.name, b.name));
}
