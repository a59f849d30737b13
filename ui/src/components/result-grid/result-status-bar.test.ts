import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../../api/client";
import type { QueryResult } from "../../api/types";
import { exportResult } from "./result-status-bar";

const result = {
  columns: [{ name: "n", dataType: "integer", nullable: false }],
  rows: [[{ t: "Int", v: 1 }]],
  rowCount: 1,
  rowsAffected: null,
  durationMs: 1,
  truncated: false,
  notices: [],
} as unknown as QueryResult;

afterEach(() => {
  setTransport(undefined);
  delete (window as unknown as { quorvanePage?: unknown }).quorvanePage;
});

describe("exportResult", () => {
  // The export's text and the rows it read are garbage once the file is written (or the dialog
  // was left): the window's page extension is asked to collect them.
  it.each([
    ["written", "/tmp/out.json", ["dialog_save", "write_text_file"]],
    ["the dialog cancelled", null, ["dialog_save"]],
  ])("asks for a collection once the export is %s", async (_, path, commands) => {
    const sent: string[] = [];
    let collections = 0;
    (window as unknown as { quorvanePage: unknown }).quorvanePage = {
      collect: () => collections++,
    };
    setTransport(async (name) => {
      sent.push(name);
      expect(collections).toBe(0);
      return { ok: true, value: name === "dialog_save" ? path : null };
    });
    await exportResult("json", "t", result);
    expect(sent).toEqual(commands);
    expect(collections).toBe(1);
  });
});
