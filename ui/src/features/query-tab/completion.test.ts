import { describe, expect, it } from "vitest";
import type { ColumnInfo, ExplorerNode, ObjectKind, ObjectStructure } from "../../api/types";
import {
  buildSuggestions,
  collectTables,
  referencedNames,
  referencedTables,
  SchemaCache,
  suggestionsFor,
  type CatalogueSource,
  type TableEntry,
} from "./completion";

const node = (
  id: string,
  kind: ObjectKind,
  hasChildren = kind !== "table" && kind !== "view",
  qualifiedName = id,
): ExplorerNode => ({
  id,
  name: id,
  kind,
  qualifiedName,
  hasChildren,
  metadata: null,
});

// A catalogue given as a map from the path's JSON text to its children; unknown paths fail.
function fakeSource(
  tree: Record<string, ExplorerNode[] | Error>,
  columns: Record<string, ColumnInfo[] | Error> = {},
) {
  const calls: string[][] = [];
  const describes: string[][] = [];
  const source: CatalogueSource = {
    browse: async (_id, path) => {
      calls.push(path);
      const answer = tree[JSON.stringify(path)];
      if (answer === undefined || answer instanceof Error)
        throw answer ?? new Error("no such node");
      return answer;
    },
    describe: async (_id, path) => {
      describes.push(path);
      const answer = columns[JSON.stringify(path)];
      if (answer === undefined || answer instanceof Error)
        throw answer ?? new Error("no such object");
      return { columns: answer } as ObjectStructure;
    },
  };
  return { source, calls, describes };
}

const column = (name: string, dataType = "text", isPrimaryKey = false): ColumnInfo => ({
  name,
  dataType,
  nullable: true,
  default: null,
  isPrimaryKey,
  comment: null,
});

const ctx = { connectionId: "c", database: null };

describe("the walk", () => {
  it("goes depth first, one call at a time, to depth 2 below its start", async () => {
    const { source, calls } = fakeSource({
      "[]": [node("db", "namespace"), node("t0", "table")],
      '["db"]': [node("s", "schema")],
      '["db","s"]': [node("deep", "schema"), node("t1", "view")],
      '["db","s","deep"]': [node("t2", "table")],
    });
    const tables = await collectTables(source, ctx);
    expect(tables).toEqual([
      { name: "t1", qualifiedName: "t1", path: ["db", "s", "t1"] },
      { name: "t0", qualifiedName: "t0", path: ["t0"] },
    ]);
    expect(calls).toEqual([[], ["db"], ["db", "s"]]);
  });

  it("starts at the database when the context names one", async () => {
    const { source, calls } = fakeSource({
      '["shop"]': [node("public", "schema")],
      '["shop","public"]': [node("t", "table")],
    });
    expect(
      (await collectTables(source, { connectionId: "c", database: "shop" })).map((t) => t.path),
    ).toEqual([["shop", "public", "t"]]);
    expect(calls[0]).toEqual(["shop"]);
  });

  it("looks at the first 30 nodes of an answer only", async () => {
    const many = Array.from({ length: 40 }, (_, i) => node(`t${i}`, "table"));
    const { source } = fakeSource({ "[]": many });
    const tables = await collectTables(source, ctx);
    expect(tables).toHaveLength(30);
    expect(tables.at(-1)!.name).toBe("t29");
  });

  it("stops at 500 tables", async () => {
    const schemas = Array.from({ length: 30 }, (_, i) => node(`s${i}`, "schema"));
    const tree: Record<string, ExplorerNode[]> = { "[]": schemas };
    for (const s of schemas)
      tree[JSON.stringify([s.id])] = Array.from({ length: 30 }, (_, i) =>
        node(`${s.id}_t${i}`, "table"),
      );
    const { source, calls } = fakeSource(tree);
    expect(await collectTables(source, ctx)).toHaveLength(500);
    expect(calls).toHaveLength(1 + 17);
  });

  it("a failing branch contributes nothing and the rest goes on", async () => {
    const { source } = fakeSource({
      "[]": [node("bad", "schema"), node("good", "schema")],
      '["good"]': [node("t", "table")],
    });
    expect((await collectTables(source, ctx)).map((t) => t.name)).toEqual(["t"]);
  });

  it("skips nodes that are neither tables nor expandable", async () => {
    const { source, calls } = fakeSource({
      "[]": [node("f", "function", false), node("t", "table")],
    });
    expect((await collectTables(source, ctx)).map((t) => t.name)).toEqual(["t"]);
    expect(calls).toHaveLength(1);
  });
});

describe("the cache", () => {
  it("shares one walk and one description per table between concurrent requests", async () => {
    const { source, calls, describes } = fakeSource(
      { "[]": [node("t", "table")] },
      { '["t"]': [column("id")] },
    );
    const cache = new SchemaCache(source);
    const [a, b] = await Promise.all([
      suggestionsFor(cache, ctx, "SELECT * FROM t"),
      suggestionsFor(cache, ctx, "SELECT * FROM t"),
    ]);
    expect(a).toEqual(b);
    expect(calls).toHaveLength(1);
    expect(describes).toHaveLength(1);
    await suggestionsFor(cache, ctx, "SELECT * FROM t");
    expect(calls).toHaveLength(1);
  });

  it("keeps entries apart by connection and database", async () => {
    const { source, calls } = fakeSource({
      "[]": [node("t", "table")],
      '["d"]': [node("u", "table")],
    });
    const cache = new SchemaCache(source);
    await cache.tables(ctx);
    await cache.tables({ connectionId: "c", database: "d" });
    await cache.tables({ connectionId: "other", database: null });
    expect(calls).toEqual([[], ["d"], []]);
  });

  // A connection closed at the first request must get completion once it is open again.
  it("drops a failed root walk so the next request walks again", async () => {
    const tree: Record<string, ExplorerNode[] | Error> = { "[]": new Error("not connected") };
    const { source, calls } = fakeSource(tree);
    const cache = new SchemaCache(source);
    expect(await suggestionsFor(cache, ctx, "")).toEqual([]);
    tree["[]"] = [node("t", "table")];
    expect((await suggestionsFor(cache, ctx, "")).map((s) => s.label)).toEqual(["t"]);
    expect(calls).toHaveLength(2);
  });

  it("does not store a failed column load", async () => {
    const columns: Record<string, ColumnInfo[] | Error> = { '["t"]': new Error("gone") };
    const { source, describes } = fakeSource({ "[]": [node("t", "table")] }, columns);
    const cache = new SchemaCache(source);
    expect((await suggestionsFor(cache, ctx, "FROM t")).map((s) => s.label)).toEqual(["t"]);
    columns['["t"]'] = [column("id")];
    expect((await suggestionsFor(cache, ctx, "FROM t")).map((s) => s.label)).toEqual(["id", "t"]);
    expect(describes).toHaveLength(2);
  });
});

describe("referenced names", () => {
  const cases: Array<[string, string[]]> = [
    ["SELECT * FROM customers", ["customers"]],
    [
      "select * from Sales.Orders o join public.items i on 1=1",
      ["sales.orders", "orders", "public.items", "items"],
    ],
    ["UPDATE db.Main.T set x=1", ["db.main.t", "t"]],
    ["INSERT INTO log$2 VALUES (1)", ["log$2"]],
    ['SELECT * FROM "quoted"', []],
    ["SELECT fromage FROM\n\tx", ["x"]],
    ["SELECT * FROMx y", []],
    ["DELETE FROM a.b.c.d", ["a.b.c", "c"]],
  ];
  it.each(cases)("%s", (text, expected) => expect([...referencedNames(text)]).toEqual(expected));

  it("a schema-prefixed mixed-case name matches the qualified name and every table of its last part", () => {
    const tables: TableEntry[] = [
      { name: "orders", qualifiedName: "sales.orders", path: [] },
      { name: "Orders", qualifiedName: "archive.Orders", path: [] },
      { name: "items", qualifiedName: "sales.items", path: [] },
    ];
    expect(
      referencedTables(tables, referencedNames("SELECT * FROM Sales.ORDERS")).map(
        (t) => t.qualifiedName,
      ),
    ).toEqual(["sales.orders", "archive.Orders"]);
  });
});

describe("suggestions", () => {
  it("columns of each referenced table first, naming their table, then every table", () => {
    const a: TableEntry = { name: "orders", qualifiedName: "s1.orders", path: [] };
    const b: TableEntry = { name: "orders", qualifiedName: "s2.orders", path: [] };
    const c: TableEntry = { name: "items", qualifiedName: "s1.items", path: [] };
    const list = buildSuggestions(
      [a, b, c],
      [
        { table: a, columns: [column("id", "integer", true), column("total", "real")] },
        { table: b, columns: [column("id", "bigint")] },
      ],
    );
    expect(list).toEqual([
      {
        label: "id",
        insertText: "id",
        kind: "field",
        detail: "integer · PK — orders",
        sortText: "0_id",
      },
      {
        label: "total",
        insertText: "total",
        kind: "field",
        detail: "real — orders",
        sortText: "0_total",
      },
      { label: "id", insertText: "id", kind: "field", detail: "bigint — orders", sortText: "0_id" },
      {
        label: "orders",
        insertText: "orders",
        kind: "struct",
        detail: "table",
        sortText: "1_orders",
      },
      {
        label: "orders",
        insertText: "orders",
        kind: "struct",
        detail: "table",
        sortText: "1_orders",
      },
      { label: "items", insertText: "items", kind: "struct", detail: "table", sortText: "1_items" },
    ]);
  });
});
