import { beforeEach, describe, expect, it } from "vitest";
import { holdRows, readRowsAnswer, setBytesReleaser } from "../api/answer-rows";
import type { QueryResult } from "../api/types";
import { nextActiveTabId, tabStore, type QueryTab, type Tab } from "./tab-store";

const initial = tabStore.getState();
beforeEach(() => tabStore.setState({ ...initial, tabs: [], activeTabId: null }, true));

const state = () => tabStore.getState();
const titles = () => state().tabs.map((t) => t.title);
const tab = (id: string) => ({ id }) as Tab;

describe("nextActiveTabId", () => {
  const three = [tab("a"), tab("b"), tab("c")];
  it.each([
    ["closing the active last of three activates the new last", "c", "c", "b"],
    ["closing the active first activates the former second", "a", "a", "b"],
    ["closing the active middle activates its right neighbour", "b", "b", "c"],
    ["closing an inactive tab keeps the active one", "a", "c", "a"],
  ])("%s", (_name, active, closed, expected) =>
    expect(nextActiveTabId(three, active, closed)).toBe(expected),
  );

  it("closing the only tab leaves none active", () =>
    expect(nextActiveTabId([tab("a")], "a", "a")).toBeNull());
});

describe("tabStore", () => {
  it("numbers query tabs per connection and reuses the number after a close", () => {
    const s = state();
    s.openQueryTab("c1");
    const second = s.openQueryTab("c1");
    s.openQueryTab("c2");
    s.openQueryTab("c1");
    expect(titles()).toEqual(["Query 1", "Query 2", "Query 1", "Query 3"]);
    s.closeTab(second);
    s.openQueryTab("c1");
    expect(titles()).toEqual(["Query 1", "Query 1", "Query 3", "Query 3"]);
  });

  it("a new query tab is active and clean; options are taken", () => {
    const id = state().openQueryTab("c1", {
      title: "T",
      sql: "select 1",
      autoRun: true,
      database: "db",
    });
    const t = state().tabs[0] as QueryTab;
    expect(state().activeTabId).toBe(id);
    expect(t).toMatchObject({
      title: "T",
      sql: "select 1",
      pendingAutoRun: true,
      database: "db",
      isDirty: false,
      isRunning: false,
      queryToken: null,
      lastResult: null,
      lastError: null,
      pendingConfirmation: null,
    });
  });

  it("a data tab opens once per object; a structure tab is separate", () => {
    const s = state();
    const a = s.openDataTab("c1", ["main", "users"], "users", "table");
    s.openQueryTab("c1");
    const b = s.openDataTab("c1", ["main", "users"], "users", "table");
    expect(b).toBe(a);
    expect(state().activeTabId).toBe(a);
    const st = s.openStructureTab("c1", ["main", "users"], "users", "table");
    expect(st).not.toBe(a);
    expect(titles()).toEqual(["users", "Query 1", "users (structure)"]);
    s.openDataTab("c2", ["main", "users"], "users", "table");
    expect(state().tabs).toHaveLength(4);
  });

  it("object paths are told apart element by element, not by their ids joined with spaces", () => {
    const s = state();
    const a = s.openDataTab("c1", ["a b", "c"], "c", "table");
    const b = s.openDataTab("c1", ["a", "b c"], "b c", "table");
    expect(b).not.toBe(a);
    expect(state().tabs).toHaveLength(2);
    expect(s.openDataTab("c1", ["a b", "c"], "c", "table")).toBe(a);
  });
  it("close others keeps one tab across connections; closing by connection keeps the active one", () => {
    const s = state();
    const a = s.openQueryTab("c1");
    const b = s.openQueryTab("c2");
    s.openQueryTab("c1");
    s.setActiveTab(b);
    s.closeAllForConnection("c1");
    expect(state().tabs.map((t) => t.id)).toEqual([b]);
    expect(state().activeTabId).toBe(b);
    const c = s.openQueryTab("c1");
    s.setActiveTab(c);
    s.closeAllForConnection("c1");
    expect(state().activeTabId).toBe(b);
    s.openQueryTab("c3");
    s.closeOthers(b);
    expect(state().tabs.map((t) => t.id)).toEqual([b]);
    expect(a).not.toBe(b);
  });

  it("duplicates a query tab clean and an object tab whole", () => {
    const s = state();
    const q = s.openQueryTab("c1", { sql: "select 1", database: "db" });
    s.updateQueryTab(q, {
      isDirty: true,
      isRunning: true,
      queryToken: "t",
      lastError: { code: "x", message: "m" },
      pendingAutoRun: true,
    });
    const copy = s.duplicateTab(q)!;
    const dup = state().tabs.find((t) => t.id === copy) as QueryTab;
    expect(dup).toMatchObject({
      title: "Query 1 copy",
      sql: "select 1",
      database: "db",
      isDirty: false,
      isRunning: false,
      queryToken: null,
      lastError: null,
      pendingAutoRun: false,
    });
    expect(state().activeTabId).toBe(copy);
    const d = s.openDataTab("c1", ["t"], "t", "table");
    const dcopy = s.duplicateTab(d)!;
    expect(state().tabs.find((t) => t.id === dcopy)).toMatchObject({
      kind: "data",
      title: "t copy",
      path: ["t"],
    });
    expect(s.duplicateTab("nope")).toBeNull();
  });

  it("updateQueryTab touches only query tabs; renameTab sets the title", () => {
    const s = state();
    const d = s.openDataTab("c1", ["t"], "t", "table");
    s.updateQueryTab(d, { sql: "x" } as Partial<QueryTab>);
    expect(state().tabs[0]).not.toHaveProperty("sql");
    s.renameTab(d, "renamed");
    expect(titles()).toEqual(["renamed"]);
  });
});

describe("a result's memory", () => {
  const answer = (n: number) =>
    new TextEncoder().encode(
      `{"ok":true,"value":{"type":"completed","result":{"columns":[],"rows":[${Array.from({ length: n }, (_, i) => `[{"t":"Int","v":${i}}]`).join(",")}],"rowCount":${n},"rowsAffected":null,"durationMs":1,"truncated":false,"notices":[]}}}`,
    );
  const resultOf = async (n: number) =>
    (
      (await readRowsAnswer(answer(n), ["value", "result", "rows"])) as {
        value: { result: QueryResult };
      }
    ).value.result;

  it("goes back when its result is replaced or its tab closed, not while a screen still shows it", async () => {
    const given: number[] = [];
    setBytesReleaser((b) => given.push(b.byteLength));
    try {
      const s = state();
      const one = s.openQueryTab("c1");
      const two = s.openQueryTab("c1");
      const first = await resultOf(3);
      s.updateQueryTab(one, { lastResult: first });
      s.updateQueryTab(one, { isRunning: true });
      expect(given).toHaveLength(0);
      // A grid still drawing the first result holds it past its replacement.
      const shown = holdRows(first.rows);
      s.updateQueryTab(one, { lastResult: await resultOf(2) });
      expect(given).toHaveLength(0);
      shown();
      expect(given).toHaveLength(1);
      s.updateQueryTab(two, { lastResult: await resultOf(1) });
      s.closeTab(two);
      expect(given).toHaveLength(2);
      s.closeAllForConnection("c1");
      expect(given).toHaveLength(3);
    } finally {
      setBytesReleaser(undefined);
    }
  });
});
