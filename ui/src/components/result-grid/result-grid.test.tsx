import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { CellValue, ResultColumn } from "../../api/types";
import { DRAWN_TEXT_LIMIT, gutterWidth, ResultGrid } from "./result-grid";

afterEach(cleanup);

const columns: ResultColumn[] = [
  { name: "id", dataType: "INTEGER", nullable: false },
  { name: "label", dataType: "text", nullable: true },
];

describe("empty results", () => {
  it('columns without rows draw their headers over "No rows."', () => {
    render(<ResultGrid columns={columns} rows={[]} />);
    const headers = [...document.querySelectorAll("th")].map((th) => th.textContent);
    expect(headers).toEqual(["", "idINTEGER", "labeltext"]);
    expect(screen.getByText("No rows.")).toBeTruthy();
    expect(screen.queryByText("No columns to display.")).toBeNull();
  });

  it('no columns draw only "No columns to display."', () => {
    render(<ResultGrid columns={[]} rows={[]} />);
    expect(screen.getByText("No columns to display.")).toBeTruthy();
    expect(document.querySelector("table")).toBeNull();
  });
});

describe("the row-number column fits the largest row number", () => {
  it.each([
    [0, 44],
    [9999, 44],
    [10000, 51],
    [100000, 58],
    [2500000, 65],
  ])("%i rows: %i px", (rows, width) => expect(gutterWidth(rows)).toBe(width));

  it("the table's width follows the gutter", () => {
    const rows: CellValue[][] = Array.from({ length: 10000 }, (_, i) => [
      { t: "Int", v: i },
      { t: "Null" },
    ]);
    render(<ResultGrid columns={columns} rows={rows} />);
    expect((document.querySelector("table") as HTMLElement).style.width).toBe(`${51 + 2 * 180}px`);
    expect((document.querySelector("col") as HTMLElement).style.width).toBe("51px");
  });
});

describe("a cell draws its value on one line with the value's own spaces", () => {
  // The text, and what the cell draws of it.
  const cases: Array<[string, string]> = [
    [
      "  ->  Hash Join  (cost=1.04..2.11 rows=3 width=8)",
      "  ->  Hash Join  (cost=1.04..2.11 rows=3 width=8)",
    ],
    ["a  b\tc ", "a  b\tc "],
    ["one\ntwo\r\nthree\rfour", "one two three four"],
    ["\u2028x\u2029", " x "],
    [
      " ".repeat(4) + "x".repeat(DRAWN_TEXT_LIMIT + 10),
      " ".repeat(4) + "x".repeat(DRAWN_TEXT_LIMIT - 4),
    ],
  ];
  it("keeps spaces and tabs, draws each line break as one space and cuts a long text", () => {
    const rows: CellValue[][] = cases.map(([v]) => [{ t: "Text", v }, { t: "Null" }]);
    render(<ResultGrid columns={columns} rows={rows} />);
    const drawn = [...document.querySelectorAll('[data-testid="result-row"]')].map(
      (r) => r.querySelectorAll('[data-testid="result-cell"]')[0],
    );
    expect(drawn.map((c) => c.textContent)).toEqual(cases.map(([, d]) => d));
    // Spaces as they are, no wrapping: the ellipsis at the column's width cuts it.
    for (const c of drawn) expect(c.className.split(" ")).toContain("whitespace-pre");
    expect(drawn[0].className.split(" ")).toContain("text-ellipsis");
  });
});
