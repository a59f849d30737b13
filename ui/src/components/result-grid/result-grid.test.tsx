import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { CellValue, ResultColumn } from "../../api/types";
import { gutterWidth, ResultGrid } from "./result-grid";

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
