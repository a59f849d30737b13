import { describe, expect, it } from "vitest";
import { gridWindow, MAX_ROWS_HEIGHT, ROW_HEIGHT, wheelScroll } from "./scroll-map";

const VIEW = 260; // ten rows in view

// The row whose top edge is at the view's top or just above it, and where that edge lies.
function topRow(rows: number, scrollTop: number) {
  const w = gridWindow(rows, scrollTop, VIEW, 0);
  return { index: w.first, offset: w.before - Math.min(scrollTop, w.height - VIEW) };
}

describe("gridWindow", () => {
  it.each([
    ["no rows", 0, 0, { first: 0, count: 0, before: 0, height: 0 }],
    ["the top of a short result", 100, 0, { first: 0, count: 10, before: 0, height: 2600 }],
    [
      "a scrolled position, exact to the pixel",
      100,
      300,
      { first: 11, count: 11, before: 286, height: 2600 },
    ],
    [
      "past the end, held at the end",
      100,
      99999,
      { first: 90, count: 10, before: 2340, height: 2600 },
    ],
    ["fewer rows than the view holds", 3, 0, { first: 0, count: 3, before: 0, height: 78 }],
  ])("%s", (_, rows, top, expected) => expect(gridWindow(rows, top, VIEW, 0)).toEqual(expected));

  it("overscan draws more rows on both sides, never beyond the rows", () => {
    expect(gridWindow(100, 520, VIEW, 12)).toMatchObject({ first: 8, count: 10 + 24 });
    expect(gridWindow(100, 0, VIEW, 12)).toMatchObject({ first: 0, count: 22 });
  });

  it("keeps the range at rows × 26 px up to the layout limit", () => {
    const rows = Math.floor(MAX_ROWS_HEIGHT / ROW_HEIGHT);
    expect(gridWindow(rows, 0, VIEW, 0).height).toBe(rows * ROW_HEIGHT);
    expect(gridWindow(rows + 1, 0, VIEW, 0).height).toBe(MAX_ROWS_HEIGHT);
  });

  describe.each([
    [2_000_000, [0, 307_693, 615_385, 1_288_462, 1_500_000, 1_999_999]],
    [10_000_000, [0, 307_693, 4_916_000, 7_777_777, 9_999_999]],
  ])("past the limit, %i rows", (rows, targets) => {
    const end = MAX_ROWS_HEIGHT - VIEW;

    it("the top shows the first row at the top, the bottom the last row at the bottom", () => {
      expect(topRow(rows, 0)).toEqual({ index: 0, offset: 0 });
      const last = gridWindow(rows, end, VIEW, 12);
      expect(last.first + last.count).toBe(rows);
      expect(last.before + last.count * ROW_HEIGHT).toBeCloseTo(MAX_ROWS_HEIGHT, 6);
      // A last position the browser could only come within two pixels of still shows the end.
      const near = gridWindow(rows, end - 2, VIEW, 12);
      expect(near.first + near.count).toBe(rows);
      expect(near.before + near.count * ROW_HEIGHT).toBeCloseTo(end - 2 + VIEW, 6);
    });

    it("moving down never goes back, and a wheel's half a view never skips a row", () => {
      // Half a view of wheel moves the rows by less than a view: each passes through it.
      const steps: number[] = [];
      for (const from of [0, end / 2, end - 1000 * VIEW]) {
        let s = from;
        let carry = 0;
        let previous = topRow(rows, s).index;
        for (let k = 0; k < 2000 && s <= end; k++) {
          const step = wheelScroll(rows, VIEW, VIEW / 2, carry);
          carry = step.carry;
          s += step.by;
          const { index } = topRow(rows, Math.min(s, end));
          steps.push(index - previous);
          previous = index;
        }
      }
      expect(Math.min(...steps)).toBeGreaterThanOrEqual(0);
      expect(Math.max(...steps)).toBeLessThan(VIEW / ROW_HEIGHT);
      // The rows move by what the wheel asked for, within the pixel a scroll position is.
      const moved = wheelScroll(rows, VIEW, VIEW / 2, 0).by;
      const at = (s: number) => topRow(rows, s);
      const shift = (s: number) => {
        const a = at(s);
        const b = at(s + moved);
        return (b.index - a.index) * ROW_HEIGHT - (b.offset - a.offset);
      };
      expect(Math.abs(shift(end / 3) - VIEW / 2)).toBeLessThan((rows * ROW_HEIGHT) / end);
    });

    it("every row can be brought into view at a whole-pixel scroll position", () => {
      for (const target of targets) {
        const s = Math.round((target * ROW_HEIGHT * end) / (rows * ROW_HEIGHT - VIEW));
        const w = gridWindow(rows, s, VIEW, 0);
        expect(target).toBeGreaterThanOrEqual(w.first);
        expect(target).toBeLessThan(w.first + w.count);
      }
    });

    it("spacers are never negative and the rows drawn stay inside the range", () => {
      for (const s of [0, 1, 37, 1000, end / 2, end - 1, end]) {
        const w = gridWindow(rows, s, VIEW, 12);
        expect(w.before).toBeGreaterThanOrEqual(0);
        expect(w.before + w.count * ROW_HEIGHT).toBeLessThanOrEqual(MAX_ROWS_HEIGHT + 1e-6);
      }
    });
  });

  it("the whole range, its header row included, stays inside what the window draws", () => {
    expect(MAX_ROWS_HEIGHT + 36).toBeLessThan(2 ** 23);
    expect(gridWindow(10_000_000, 0, VIEW, 0).height).toBe(MAX_ROWS_HEIGHT);
  });

  it("the wheel moves an unmapped range by its own pixels, a mapped one by their share, nothing lost", () => {
    expect(wheelScroll(100, VIEW, 90, 0)).toEqual({ by: 90, carry: 0 });
    const a = wheelScroll(10_000_000, VIEW, 90, 0);
    const b = wheelScroll(10_000_000, VIEW, 90, a.carry);
    expect(a.by + b.by + b.carry).toBeCloseTo(
      (2 * 90 * (MAX_ROWS_HEIGHT - VIEW)) / (260e6 - VIEW),
      9,
    );
  });
});
