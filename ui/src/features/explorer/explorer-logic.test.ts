import { describe, expect, it } from "vitest";
import type { EngineKind, ExplorerNode, ObjectKind } from "../../api/types";
import {
  EMPTY_EXPLORER,
  childKey,
  metadataSuffix,
  newQueryFor,
  nodeMenuItems,
  passesFilter,
  pathKey,
  visibleLines,
} from "./explorer-logic";

const node = (
  id: string,
  kind: ObjectKind = "table",
  extra: Partial<ExplorerNode> = {},
): ExplorerNode => ({
  id,
  name: id,
  kind,
  qualifiedName: `q.${id}`,
  hasChildren: false,
  metadata: null,
  ...extra,
});

describe("node menu", () => {
  it.each<[ObjectKind, boolean, string[]]>([
    ["table", true, ["open-data", "view-structure", "new-query", "copy-name", "refresh"]],
    ["table", false, ["open-data", "view-structure", "new-query", "copy-name"]],
    ["view", false, ["open-data", "view-structure", "new-query", "copy-name"]],
    ["collection", true, ["open-data", "view-structure", "new-query", "copy-name", "refresh"]],
    ["key", false, ["open-data", "new-query", "copy-name"]],
    ["function", false, ["view-structure", "new-query", "copy-name"]],
    ["column", false, ["copy-name"]],
    ["index", false, ["copy-name"]],
    ["namespace", true, ["new-query", "copy-name", "refresh"]],
    ["schema", true, ["new-query", "copy-name", "refresh"]],
    ["key_namespace", true, ["new-query", "copy-name", "refresh"]],
  ])("%s with children %s", (kind, hasChildren, items) => {
    expect(nodeMenuItems(kind, hasChildren)).toEqual(items);
  });
});

describe("New Query", () => {
  const select = "SELECT *\nFROM q.t\nLIMIT 100;";
  it.each<[string, EngineKind, string | null, ExplorerNode, string[], string, string | null]>([
    [
      "postgres without a database, database node",
      "postgres",
      null,
      node("app", "namespace"),
      ["app"],
      "",
      "app",
    ],
    [
      "postgres without a database, table below",
      "postgres",
      null,
      node("t"),
      ["app", "public", "t"],
      select,
      "app",
    ],
    ["postgres with a database", "postgres", "app", node("t"), ["public", "t"], select, null],
    [
      "postgres with a database, schema node",
      "postgres",
      "app",
      { ...node("s", "schema"), qualifiedName: "q.t" },
      ["s"],
      select,
      null,
    ],
    [
      "mysql database node",
      "mysql",
      null,
      { ...node("shop", "namespace"), qualifiedName: "q.t" },
      ["shop"],
      select,
      null,
    ],
    ["sqlite table", "sqlite", null, node("t"), ["main", "t"], select, null],
    ["redis key", "redis", null, node("t", "key"), ["t"], select, null],
    ["clickhouse table", "clickhouse", null, node("t"), ["default", "t"], select, null],
    ["mongodb collection", "mongodb", null, node("t", "collection"), ["db", "t"], select, null],
  ])("%s", (_name, engine, db, n, path, sql, database) => {
    expect(newQueryFor(n, path, engine, db)).toEqual({ sql, database });
  });
});

describe("filter", () => {
  const parent = node("orders", "schema", { hasChildren: true });
  const loaded = new Map([[pathKey(["orders"]), [node("line_items")]]]);
  it.each<[string, string, Map<string, ExplorerNode[]>, boolean]>([
    ["empty filter passes everything", "", new Map(), true],
    ["own name, case-insensitive", "ORD", new Map(), true],
    ["a loaded descendant passes the parent", "line", loaded, true],
    ["an unloaded descendant is not searched", "line", new Map(), false],
    ["no match", "zzz", loaded, false],
  ])("%s", (_name, filter, children, expected) => {
    expect(passesFilter(parent, ["orders"], filter.trim().toLowerCase(), children)).toBe(expected);
  });

  it("under a passing parent only the passing children are shown", () => {
    const state = {
      ...EMPTY_EXPLORER,
      topLevel: [parent, node("other")],
      expanded: new Set([pathKey(["orders"])]),
      children: new Map([
        [pathKey(["orders"]), [node("line_items"), node("orders_archive"), node("misc")]],
      ]),
    };
    const names = (f: string) =>
      visibleLines(state, f).flatMap((l) => (l.type === "node" ? [l.node.name] : []));
    expect(names("  Orders ")).toEqual(["orders", "orders_archive"]);
    expect(names("misc")).toEqual(["orders", "misc"]);
    expect(names("")).toEqual(["orders", "line_items", "orders_archive", "misc", "other"]);
  });

  it("an expanded node's failed load shows under it, its older children stay", () => {
    const key = pathKey(["orders"]);
    const state = {
      ...EMPTY_EXPLORER,
      topLevel: [parent],
      expanded: new Set([key]),
      children: new Map([[key, [node("a")]]]),
      errors: new Map([[key, "permission denied"]]),
    };
    expect(
      visibleLines(state, "").map((l) => (l.type === "node" ? l.node.name : `! ${l.message}`)),
    ).toEqual(["orders", "! permission denied", "a"]);
  });
});

describe("metadata suffix", () => {
  it.each<[string, ExplorerNode["metadata"], string | null]>([
    ["none", null, null],
    ["a data type", { dataType: "integer" }, "integer"],
    ["a ttl", { ttlSeconds: 60 }, "ttl 60s"],
    ["no expiry", { ttlSeconds: -1 }, null],
    ["a ttl of zero is shown", { ttlSeconds: 0 }, "ttl 0s"],
    ["a non-text data type is ignored", { dataType: 5 }, null],
    ["both", { dataType: "string", ttlSeconds: 5 }, "string ttl 5s"],
  ])("%s", (_name, metadata, expected) => {
    expect(metadataSuffix(node("x", "key", { metadata }))).toBe(expected);
  });
});

describe("keys", () => {
  it.each([[[]], [["a"]], [["a b", "c"]], [["a", "b c"]], [['"q"', "x\\y", "ü"]]])(
    "a child's key is the key of its path %j",
    (parent) => {
      const parentKey = pathKey(parent as string[]);
      const id = 'n "1"';
      expect(
        parentKey === pathKey([]) ? pathKey([id]) : pathKey([...(parent as string[]), id]),
      ).toBe(childKey(parentKey, id));
    },
  );
});
