// Which rows of a grid of fixed-height rows are drawn for a scroll position, and where. Rows are
// always 26 px; the scroll range is rows × 26 px while that fits the page's layout, whose
// positions are 32-bit counts of 1/64 px (so no box is taller than 2^25 px, about 33.5 million).
// Past that the range stays at the limit and maps linearly onto the rows, so that both ends are
// exact: the top shows the first row at the top, the bottom the last row at the bottom, and every
// row in between can be reached.

export const ROW_HEIGHT = 26;
// The rows' part of the scroll range at most, leaving room below the limit for the header row.
export const MAX_ROWS_HEIGHT = 33_500_000;
const END_SLACK_PX = 3;

export interface GridWindow {
  // The first row drawn and how many follow it.
  first: number;
  count: number;
  // The space above the first row drawn, and the height of all rows' part of the scroll range.
  before: number;
  height: number;
}

// `scrollTop` and `viewport` are those of the rows' part (the scroll position, and the height
// that shows rows, under the header). `overscan` rows more are drawn on each side.
export function gridWindow(
  rows: number,
  scrollTop: number,
  viewport: number,
  overscan: number,
): GridWindow {
  const natural = rows * ROW_HEIGHT;
  const height = Math.min(natural, MAX_ROWS_HEIGHT);
  if (rows === 0) return { first: 0, count: 0, before: 0, height: 0 };
  const shown = Math.max(0, Math.min(viewport, height));
  const maxScroll = height - shown;
  const s = Math.min(Math.max(0, scrollTop), maxScroll);
  // A position within a few pixels of the end counts as the end: browsers keep scroll positions
  // in single precision, which this far down lands only on every other pixel.
  const mapped = maxScroll - s < END_SLACK_PX ? maxScroll : s;
  // The position among all rows that the top of the view shows.
  const v =
    height === natural || maxScroll === 0 ? mapped : (mapped * (natural - shown)) / maxScroll;
  // Where row i's top lies in the scroll range: the view's top plus its distance from there.
  const top = (i: number) => s + i * ROW_HEIGHT - v;
  let first = Math.max(0, Math.floor(v / ROW_HEIGHT) - overscan);
  let end = Math.min(rows, Math.ceil((v + shown) / ROW_HEIGHT) + overscan);
  // With a mapped range, rows drawn ahead must still lie inside it.
  while (top(first) < 0) first++;
  while (end > first && top(end) > height) end--;
  return { first, count: end - first, before: top(first), height };
}
