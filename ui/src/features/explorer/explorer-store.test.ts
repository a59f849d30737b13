import { describe, expect, it } from "vitest";
import { FakeBridge } from "../../api/test-transport";
import type { ExplorerNode } from "../../api/types";
import { pathKey } from "./explorer-logic";
import { createExplorerStore } from "./explorer-store";

const schema = {
  id: "main",
  name: "main",
  kind: "schema",
  qualifiedName: "main",
  hasChildren: true,
  metadata: null,
} as ExplorerNode;

describe("explorer loading", () => {
  it("a failed top level, then a successful refresh shows the tree without the old error", async () => {
    const bridge = new FakeBridge().on("browse_schema", () => {
      throw { code: "connection", message: "gone", hint: null };
    });
    const store = createExplorerStore("c1");
    await store.getState().load([]);
    expect(store.getState()).toMatchObject({ topLevel: null, topError: "gone" });
    bridge.on("browse_schema", () => [schema]);
    await store.getState().load([]);
    expect(store.getState()).toMatchObject({ topLevel: [schema], topError: null });
    expect(store.getState().loading.size).toBe(0);
  });

  it("a failed node keeps its error until a click retries and succeeds; a loaded node is not fetched again", async () => {
    let fail = true;
    const bridge = new FakeBridge().on("browse_schema", () => {
      if (fail) throw { code: "query", message: "", hint: null };
      return [{ ...schema, id: "t", name: "t", kind: "table", hasChildren: false }];
    });
    const store = createExplorerStore("c1");
    const key = pathKey(["main"]);
    store.getState().toggle(["main"], schema);
    await vi_wait(() => store.getState().loading.size === 0);
    expect(store.getState().errors.get(key)).toBe("Failed to load.");
    store.getState().toggle(["main"], schema); // collapses, and retries since nothing is loaded
    await vi_wait(() => store.getState().loading.size === 0);
    expect(store.getState().errors.get(key)).toBe("Failed to load.");
    fail = false;
    store.getState().toggle(["main"], schema);
    await vi_wait(() => store.getState().children.has(key));
    expect(store.getState().errors.has(key)).toBe(false);
    expect(bridge.calls.map((c) => c.args)).toEqual(
      Array(3).fill({ connectionId: "c1", path: ["main"] }),
    );
    store.getState().toggle(["main"], schema);
    store.getState().toggle(["main"], schema);
    expect(bridge.calls).toHaveLength(3);
    expect(store.getState().expanded.has(key)).toBe(true);
  });
});

async function vi_wait(done: () => boolean) {
  for (let i = 0; i < 100 && !done(); i++) await new Promise((r) => setTimeout(r, 1));
}
