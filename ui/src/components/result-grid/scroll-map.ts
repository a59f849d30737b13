// Which rows of a grid of fixed-height rows are drawn for a scroll position, and where. Rows are
// always 26 px; the scroll range is rows × 26 px while that stays where the window draws it
// exactly. WebKitGTK lays boxes out up to 2^25 px, but its compositor places them in single
// precision: it draws nothing of a scrolled box past 2^24 px (in the window, rows still showed
// at a scroll position of 16,777,652 and none at 16,777,742), and from 2^23 px on, where single
// precision holds whole pixels only, the sticky header row was drawn a pixel off at the end.
// Past the limit below, the range stays there and maps linearly onto the rows, so that both ends
// are exact: the top shows the first row at the top, the bottom the last row at the bottom, and
// every row in between can be reached.

export const ROW_HEIGHT = 26;
// The rows' part of the scroll range at most: with the header row it stays below 2^23 px.
export const MAX_ROWS_HEIGHT = 8_000_000;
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
  // A position within a few pixels of the end counts as the end: a browser may round a scroll
  // position this far down, or stop a pixel or two short of the end.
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

// How far to move the scroll position for a wheel's `delta` px, so that the rows move by that
// much and no row is skipped also where the range is mapped (there one pixel of scrolling moves
// the rows by more). `carry` is what the last moves left over below a whole pixel; the answer
// says the whole pixels to move and what is left over now.
export function wheelScroll(
  rows: number,
  viewport: number,
  delta: number,
  carry: number,
): { by: number; carry: number } {
  const natural = rows * ROW_HEIGHT;
  const height = Math.min(natural, MAX_ROWS_HEIGHT);
  const shown = Math.max(0, Math.min(viewport, height));
  const pixels =
    height === natural || height === shown ? delta : (delta * (height - shown)) / (natural - shown);
  const wanted = carry + pixels;
  const by = Math.trunc(wanted);
  return { by, carry: wanted - by };
}
