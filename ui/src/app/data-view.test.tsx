// Out-of-order answers and Explain of one statement in the page, with answers scripted and released by hand.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../api/test-transport";
import type { ConnectionProfile, QueryResult } from "../api/types";
import { connectionStore } from "../stores/connection-store";
import { layoutStore } from "../stores/layout-store";
import { tabStore, type ObjectTab, type QueryTab } from "../stores/tab-store";
import { BottomPanel } from "../features/bottom-panel/bottom-panel";
import { DataView } from "../features/data-view/data-view";

const profile: ConnectionProfile = {
  id: "c1",
  name: "prod",
  environment: "production",
  color: "#000",
  readOnly: false,
  aiEnabled: true,
  target: { engine: "sqlite", path: "/x.db" },
  sshTunnel: null,
  createdAt: "",
  updatedAt: "",
};
const pageOf = (first: number, n: number, total: number): QueryResult => ({
  columns: [{ name: "id", dataType: "int", nullable: null }],
  rows: Array.from({ length: n }, (_, i) => [{ t: "Int", v: first + i }]),
  rowCount: total,
  rowsAffected: null,
  durationMs: 1,
  truncated: false,
  notices: [],
});

const initial = [connectionStore, tabStore, layoutStore].map((s) => [s, s.getState()] as const);
afterEach(cleanup);
beforeEach(() => {
  for (const [store, state] of initial)
    (store as { setState: (s: unknown, r: true) => void }).setState(state, true);
  connectionStore.setState({ profiles: [profile], activeConnectionId: "c1" });
});

describe("data view: only the latest answer is applied", () => {
  it("an earlier answer arriving after a newer one is dropped", async () => {
    const held: Array<{ filter: unknown; release: () => void }> = [];
    new FakeBridge().on("fetch_table_data", (a) => {
      const opts = a.opts as { filter: string | null };
      return new Promise((resolve) => {
        const answer =
          opts.filter === "id > 90"
            ? pageOf(91, 9, 9)
            : opts.filter === "id < 3"
              ? pageOf(1, 2, 2)
              : pageOf(1, 20, 20);
        held.push({ filter: opts.filter, release: () => resolve(answer) });
      });
    });
    const tab: ObjectTab = {
      id: "d",
      kind: "data",
      connectionId: "c1",
      title: "t",
      path: ["t"],
      objectKind: "table",
    };
    render(<DataView tab={tab} />);
    await waitFor(() => expect(held).toHaveLength(1));
    await act(async () => held[0].release());
    await screen.findByText("1-20 of 20");
    const input = screen.getByRole("textbox", { name: "Filter" });
    fireEvent.change(input, { target: { value: "id > 90" } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(input, { target: { value: "id < 3" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(held).toHaveLength(3));
    await act(async () => held[2].release());
    await screen.findByText("1-2 of 2");
    await act(async () => held[1].release());
    expect(screen.getByTestId("data-range").textContent).toBe("1-2 of 2");
  });
});

describe("Explain of one statement", () => {
  it("explains the statement alone with confirmed false and shows the needs-Run text on a confirmation answer", async () => {
    const bridge = new FakeBridge()
      .on("connector_capabilities", () => ({ explain: true }))
      // The back end's cut of the two texts below.
      .on("statement_ranges", ({ text }) =>
        text === "DELETE FROM t"
          ? [{ start: 0, end: 13, textStart: 0, textEnd: 13 }]
          : [
              { start: 0, end: 8, textStart: 0, textEnd: 8 },
              { start: 9, end: 23, textStart: 10, textEnd: 23 },
            ],
      )
      .on("run_statement", () => ({
        type: "confirmationRequired",
        risk: { isMutating: true, statements: [] },
        environment: "production",
        connectionName: "prod",
      }));
    const tab: QueryTab = {
      id: "q",
      kind: "query",
      connectionId: "c1",
      title: "Q",
      sql: "DELETE FROM t",
      isDirty: false,
      isRunning: false,
      queryToken: null,
      lastResult: null,
      lastError: null,
      pendingConfirmation: null,
      pendingAutoRun: false,
      database: null,
    };
    tabStore.setState({ tabs: [tab], activeTabId: "q" });
    layoutStore.setState({ activeBottomTab: "explain" });
    render(<BottomPanel tab={tab} />);
    fireEvent.click(await screen.findByRole("button", { name: "Run EXPLAIN" }));
    await screen.findByText("EXPLAIN of a write statement needs Run.");
    const run = bridge.calls.find((c) => c.name === "run_statement");
    expect(run?.args).toMatchObject({
      statement: "EXPLAIN DELETE FROM t",
      confirmed: false,
      maxRows: 500,
      timeoutMs: 30000,
    });
    expect(bridge.names().filter((n) => n === "run_statement")).toHaveLength(1);

    tabStore.getState().updateQueryTab("q", { sql: "SELECT 1; DELETE FROM t" });
    fireEvent.click(screen.getByRole("button", { name: "Run EXPLAIN" }));
    await screen.findByText("Select one statement to explain.");
    expect(bridge.names().filter((n) => n === "run_statement")).toHaveLength(1);
  });
});
