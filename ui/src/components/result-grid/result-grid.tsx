// Any columns and rows as a virtualised table: only the rows in view plus the overscan exist in
// the page; spacer rows above and below keep the scroll range at rows × 26 px, mapped onto the
// rows where that would pass what the window draws (scroll-map.ts).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { holdRows, type ResultRows, type Row } from "../../api/answer-rows";
import type { CellValue, ResultColumn } from "../../api/types";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuTrigger,
} from "../ui/context-menu";
import { classNames } from "../../lib/theme";
import { toast } from "../../stores/toast-store";
import { cellDisplayText, cellText, drawnLine, isNullCell } from "./cells";
import { gridWindow, MAX_ROWS_HEIGHT, ROW_HEIGHT, wheelScroll } from "./scroll-map";

export { ROW_HEIGHT };
const GUTTER_WIDTH = 44;
const COLUMN_WIDTH = 180;

// The row-number column: 44 px holds four digits of the small monospace text; a longer result
// gets a digit's width (7 px at 11 px) per digit plus the padding, so no number runs into a cell.
export function gutterWidth(rowCount: number): number {
  const digits = String(Math.max(1, rowCount)).length;
  return Math.max(GUTTER_WIDTH, 16 + 7 * digits);
}
export const OVERSCAN = 12;
// What a cell draws of a very long text; a copy still takes all of it.
export const DRAWN_TEXT_LIMIT = 1000;

function copyText(text: string, title: string): void {
  // Not awaited: the toast says what was asked, whatever the clipboard does with it.
  void navigator.clipboard?.writeText(text).catch(() => undefined);
  toast.success(title);
}

export function rowText(columns: readonly ResultColumn[], row: Row): string {
  return columns.map((_, i) => cellText(row[i])).join("\t");
}

// Nothing is done per row of the result: the rows in view are read and formatted as they are
// drawn, so a result of any size costs the same to show.
export function ResultGrid(props: {
  columns: readonly ResultColumn[];
  rows: ResultRows;
  className?: string;
}) {
  const { columns, rows } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLTableSectionElement>(null);
  const [menuRow, setMenuRow] = useState<number | null>(null);
  // The scroll position and the height that shows rows (the view under the header).
  const [view, setView] = useState({ top: 0, height: 0 });

  // The rows on screen stay readable until the grid shows others.
  useEffect(() => holdRows(rows), [rows]);

  const gutter = gutterWidth(rows.length);
  const hasColumns = columns.length > 0;
  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (!element) return;
    const measure = () =>
      setView({
        top: element.scrollTop,
        height: Math.max(0, element.clientHeight - (headRef.current?.offsetHeight ?? 0)),
      });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    element.addEventListener("scroll", measure, { passive: true });
    return () => {
      observer.disconnect();
      element.removeEventListener("scroll", measure);
    };
  }, [hasColumns]);

  // Where the range is mapped, the wheel moves the rows by what it asks for, not the scroll
  // position (which would move them several times as far and skip rows).
  const mapped = hasColumns && rows.length * ROW_HEIGHT > MAX_ROWS_HEIGHT;
  const rowCount = rows.length;
  useEffect(() => {
    const element = scrollRef.current;
    if (!element || !mapped) return;
    let carry = 0;
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      e.preventDefault();
      const viewport = Math.max(0, element.clientHeight - (headRef.current?.offsetHeight ?? 0));
      // Lines and pages as the browser would scroll them.
      const unit = e.deltaMode === 1 ? ROW_HEIGHT : e.deltaMode === 2 ? viewport : 1;
      const step = wheelScroll(rowCount, viewport, e.deltaY * unit, carry);
      carry = step.carry;
      if (step.by) element.scrollTop += step.by;
      if (e.deltaX) element.scrollLeft += e.deltaX * unit;
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [mapped, rowCount]);

  if (columns.length === 0) {
    return (
      <div
        className={classNames(
          "flex flex-1 items-center justify-center text-xs text-subtle-foreground",
          props.className,
        )}
        data-testid="result-grid"
      >
        No columns to display.
      </div>
    );
  }

  const shown = gridWindow(rows.length, view.top, view.height, OVERSCAN);
  const indices = Array.from({ length: shown.count }, (_, i) => shown.first + i);
  const before = shown.before;
  const after = shown.height - before - shown.count * ROW_HEIGHT;
  const width = gutter + COLUMN_WIDTH * columns.length;

  return (
    <div
      ref={scrollRef}
      className={classNames("min-h-0 flex-1 overflow-auto font-mono text-xs", props.className)}
      data-testid="result-grid"
    >
      <table className="border-separate border-spacing-0" style={{ tableLayout: "fixed", width }}>
        <colgroup>
          <col style={{ width: gutter }} />
          {columns.map((_, i) => (
            <col key={i} style={{ width: COLUMN_WIDTH }} />
          ))}
        </colgroup>
        <thead ref={headRef} className="sticky top-0 z-10 bg-surface">
          <tr>
            <th className="h-9 border-b border-r border-border px-2 text-left align-middle font-normal" />
            {columns.map((c, i) => (
              <th
                key={i}
                className="h-9 border-b border-r border-border px-2 text-left align-middle font-normal"
              >
                <div className="flex min-w-0 flex-col leading-tight">
                  <span className="truncate font-medium text-foreground">{c.name}</span>
                  <span className="truncate text-2xs lowercase text-subtle-foreground">
                    {c.dataType}
                  </span>
                </div>
              </th>
            ))}
          </tr>
        </thead>
        <ContextMenu onOpenChange={(open) => !open && setMenuRow(null)}>
          <ContextMenuTrigger asChild>
            <tbody
              onContextMenu={(e) => {
                const tr = (e.target as HTMLElement).closest("tr[data-index]");
                setMenuRow(tr ? Number(tr.getAttribute("data-index")) : null);
                if (!tr) e.preventDefault();
              }}
            >
              {before > 0 && (
                <tr aria-hidden>
                  <td style={{ height: before }} colSpan={columns.length + 1} />
                </tr>
              )}
              {indices.map((index) => {
                const row = rows.at(index) ?? [];
                return (
                  <tr
                    key={index}
                    data-index={index}
                    data-testid="result-row"
                    className="hover:bg-surface-raised"
                  >
                    <td
                      className="select-none border-b border-r border-border-subtle px-2 text-right text-2xs text-subtle-foreground"
                      style={{ height: ROW_HEIGHT }}
                    >
                      {index + 1}
                    </td>
                    {columns.map((_, ci) => {
                      const value = row[ci] as CellValue | undefined;
                      const isNull = isNullCell(value);
                      const display = cellDisplayText(value);
                      return (
                        <td
                          key={ci}
                          title="Double-click to copy"
                          data-testid="result-cell"
                          className={classNames(
                            "overflow-hidden text-ellipsis whitespace-pre border-b border-r border-border-subtle px-2",
                            isNull && "italic text-subtle-foreground",
                          )}
                          style={{ height: ROW_HEIGHT, maxWidth: COLUMN_WIDTH }}
                          onDoubleClick={() => copyText(cellText(value), "Cell copied")}
                        >
                          {drawnLine(display, DRAWN_TEXT_LIMIT)}
                        </td>
                      );
                    })}
                  </tr>
                );
              })}
              {after > 0.5 && (
                <tr aria-hidden>
                  <td style={{ height: after }} colSpan={columns.length + 1} />
                </tr>
              )}
              {rows.length === 0 && (
                <tr>
                  <td colSpan={columns.length + 1} className="px-2 py-3 text-subtle-foreground">
                    No rows.
                  </td>
                </tr>
              )}
            </tbody>
          </ContextMenuTrigger>
          <ContextMenuContent>
            <ContextMenuItem
              onSelect={() => {
                const row = menuRow === null ? undefined : rows.at(menuRow);
                if (row) copyText(rowText(columns, row), "Row copied");
              }}
            >
              Copy row
            </ContextMenuItem>
          </ContextMenuContent>
        </ContextMenu>
      </table>
    </div>
  );
}
