import { Download } from "lucide-react";
import { holdRows } from "../../api/answer-rows";
import { collectGarbage, toAppError } from "../../api/client";
import { filesApi, saveFileDialog } from "../../api/commands";
import type { QueryResult } from "../../api/types";
import { Button } from "../ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "../ui/dropdown-menu";
import { formatDuration } from "../../lib/format";
import { toast } from "../../stores/toast-store";
import { exportBaseName, exportText, statusCount, type ExportFormat } from "./export";

export async function exportResult(
  format: ExportFormat,
  title: string,
  result: QueryResult,
): Promise<void> {
  const label = format === "csv" ? "CSV" : "JSON";
  // The rows stay readable while the dialog is open, even if their result is replaced meanwhile.
  const release = holdRows(result.rows);
  try {
    let path: string | null;
    try {
      path = await saveFileDialog({
        defaultPath: `${exportBaseName(title)}.${format}`,
        filters: [{ name: label, extensions: [format] }],
      });
    } catch {
      return;
    }
    if (!path) return;
    try {
      await filesApi.writeTextFile(path, exportText(format, result));
      toast.success("Export complete", path);
    } catch (e) {
      toast.danger("Export failed", toAppError(e).message);
    }
  } finally {
    release();
    collectGarbage();
  }
}

export function ResultStatusBar(props: { tab: { title: string }; result: QueryResult }) {
  const { result } = props;
  return (
    <div
      className="flex h-7 shrink-0 items-center gap-3 border-b border-border px-3 text-2xs text-muted-foreground"
      data-testid="result-status"
    >
      <span data-testid="result-count">{statusCount(result)}</span>
      <span>{formatDuration(result.durationMs)}</span>
      {result.truncated && <span className="text-warning">truncated</span>}
      <div className="ml-auto">
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="ghost" size="sm" className="h-6 text-2xs">
              <Download size={12} aria-hidden />
              Export
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuItem onSelect={() => void exportResult("csv", props.tab.title, result)}>
              Export as CSV
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => void exportResult("json", props.tab.title, result)}>
              Export as JSON
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      </div>
    </div>
  );
}
