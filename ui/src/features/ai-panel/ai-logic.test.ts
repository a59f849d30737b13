import { describe, expect, test } from "vitest";
import type { ConnectionProfile, ExplorerNode, QueryResult } from "../../api/types";
import type { ObjectTab, QueryTab } from "../../stores/tab-store";
import {
  aiContextSource,
  buildAskContext,
  buildResultSample,
  buildSchemaOutline,
  estimateChars,
  estimateLine,
  providerText,
  remoteTarget,
  type Browse,
} from "./ai-logic";

const profile = (id: string, target: ConnectionProfile["target"]): ConnectionProfile => ({
  id,
  name: id,
  environment: "local",
  color: "#000",
  readOnly: false,
  aiEnabled: true,
  target,
  sshTunnel: null,
  createdAt: "",
  updatedAt: "",
});
const pgMulti = profile("pg", {
  engine: "postgres",
  host: "h",
  port: 5432,
  username: "u",
  database: null,
  sslMode: "prefer",
  peerAuth: null,
});
const pgOne = profile("pg1", {
  engine: "postgres",
  host: "h",
  port: 5432,
  username: "u",
  database: "shop",
  sslMode: "prefer",
  peerAuth: null,
});
const lite = profile("lite", { engine: "sqlite", path: "/x.db" });

const result = (rows: number): QueryResult => ({
  columns: [
    { name: "id", dataType: "int", nullable: null },
    { name: "name", dataType: "text", nullable: null },
  ],
  rows: Array.from({ length: rows }, (_, i) => [
    { t: "Int", v: i },
    i % 2 ? { t: "Null" } : { t: "Text", v: `n${i}` },
  ]),
  rowCount: rows,
  rowsAffected: null,
  durationMs: 1,
  truncated: false,
  notices: [],
});
const queryTab = (connectionId: string, patch: Partial<QueryTab> = {}): QueryTab => ({
  id: "q",
  kind: "query",
  connectionId,
  title: "Q",
  sql: "SELECT 1",
  isDirty: false,
  isRunning: false,
  queryToken: null,
  lastResult: null,
  lastError: null,
  pendingConfirmation: null,
  pendingAutoRun: false,
  database: null,
  ...patch,
});
const dataTab = (connectionId: string, path: string[]): ObjectTab => ({
  id: "d",
  kind: "data",
  connectionId,
  title: "t",
  path,
  objectKind: "table",
});

describe("aiContextSource", () => {
  test.each([
    ["no tab", null, lite, { related: false, query: false, database: null }],
    [
      "a query tab of another connection",
      queryTab("other"),
      lite,
      { related: false, query: false, database: null },
    ],
    [
      "a query tab of the connection",
      queryTab("lite", { database: "x" }),
      lite,
      { related: true, query: true, database: "x" },
    ],
    [
      "a data tab of a multi-database profile",
      dataTab("pg", ["shop", "public", "t"]),
      pgMulti,
      { related: true, query: false, database: "shop" },
    ],
    ["an empty path", dataTab("pg", []), pgMulti, { related: true, query: false, database: null }],
    [
      "a data tab of a one-database profile",
      dataTab("pg1", ["public", "t"]),
      pgOne,
      { related: true, query: false, database: null },
    ],
    ["no profile", queryTab("lite"), null, { related: false, query: false, database: null }],
  ] as const)("%s", (_n, tab, p, expected) => {
    const s = aiContextSource(tab, p);
    expect({
      related: s.relatedTab !== null,
      query: s.queryTab !== null,
      database: s.database,
    }).toEqual(expected);
  });
});

const node = (name: string, hasChildren = false): ExplorerNode => ({
  id: `id:${name}`,
  name,
  kind: "schema",
  qualifiedName: name,
  hasChildren,
  metadata: null,
});

describe("buildSchemaOutline", () => {
  test("15 roots, one holding 45 children: 12 lines and the rest counted", async () => {
    const roots = Array.from({ length: 15 }, (_, i) => node(`r${i}`, i === 1));
    const calls: string[][] = [];
    const browse: Browse = async (_c, path) => {
      calls.push(path);
      if (path.length === 1) return roots;
      if (path[1] === "id:r1") return Array.from({ length: 45 }, (_, i) => node(`c${i}`));
      return [];
    };
    const lines = (await buildSchemaOutline(browse, "c", "db")).split("\n");
    expect(lines).toHaveLength(13);
    expect(lines[0]).toBe("schema r0");
    const names = Array.from({ length: 30 }, (_, i) => `c${i}`).join(", ");
    expect(lines[1]).toBe(`schema r1: ${names}, … (45 total)`);
    expect(lines[11]).toBe("schema r11");
    expect(lines[12]).toBe("… 3 more not shown");
    expect(calls).toEqual([["db"], ["db", "id:r1"]]);
  });

  test("an empty child list ends the line with the colon and blank", async () => {
    const browse: Browse = async (_c, path) => (path.length === 0 ? [node("main", true)] : []);
    expect(await buildSchemaOutline(browse, "c", null)).toBe("schema main: ");
  });

  test("a failing child call shortens its line only", async () => {
    const browse: Browse = async (_c, path) => {
      if (path.length === 0) return [node("a", true), node("b", true)];
      if (path[0] === "id:a") throw new Error("boom");
      return [node("t")];
    };
    expect(await buildSchemaOutline(browse, "c", null)).toBe("schema a\nschema b: t");
  });

  test("a failing root call fails the outline", async () => {
    const browse: Browse = async () => {
      throw { code: "connection", message: "not connected", hint: null };
    };
    await expect(buildSchemaOutline(browse, "c", null)).rejects.toMatchObject({
      message: "not connected",
    });
  });
});

describe("buildResultSample", () => {
  test("a header and the first 20 rows of 500", () => {
    const lines = buildResultSample(result(500).rows, result(500).columns).split("\n");
    expect(lines).toHaveLength(21);
    expect(lines[0]).toBe("id\tname");
    expect(lines[1]).toBe("0\tn0");
    expect(lines[2]).toBe("1\t");
    expect(lines[20]).toBe("19\t");
  });
});

describe("estimate", () => {
  const withResult = queryTab("lite", { sql: "SELECT 12345", lastResult: result(2) });
  const sampleLength = "id\tname\n0\tn0\n1\t".length;
  test.each([
    ["all off", { schema: false, query: false, sample: false }, withResult, 0],
    ["schema only", { schema: true, query: false, sample: false }, withResult, 400],
    ["query", { schema: false, query: true, sample: false }, withResult, 12],
    ["sample", { schema: false, query: false, sample: true }, withResult, sampleLength],
    ["all", { schema: true, query: true, sample: true }, withResult, 400 + 12 + sampleLength],
    [
      "query on without a query tab counts 0",
      { schema: false, query: true, sample: true },
      null,
      0,
    ],
    [
      "sample on without a result counts 0",
      { schema: false, query: false, sample: true },
      queryTab("lite"),
      0,
    ],
  ] as const)("%s", (_n, inclusion, tab, sum) => expect(estimateChars(inclusion, tab)).toBe(sum));

  test("the line", () => {
    expect(
      estimateLine(400, {
        schemaSummaryChars: 6000,
        queryTextChars: 4000,
        resultSampleChars: 4000,
      }),
    ).toBe(
      "~400 characters selected (each field is capped server-side — schema 6000, query 4000, results 4000).",
    );
  });
});

describe("Ask context", () => {
  const outline = async () => "schema main";
  test("parts not included are left out, never null", async () => {
    const source = aiContextSource(queryTab("lite", { sql: "SELECT 9" }), lite);
    const ctx = await buildAskContext(
      { schema: false, query: true, sample: true },
      source,
      outline,
    );
    expect(ctx).toEqual({ resultSampleTruncated: false, queryText: "SELECT 9" });
    expect("resultSample" in ctx).toBe(false);
    expect("schemaSummary" in ctx).toBe(false);
  });
  test("everything, with the sample cut to 20 rows and still not marked truncated", async () => {
    const source = aiContextSource(queryTab("lite", { lastResult: result(500) }), lite);
    const ctx = await buildAskContext({ schema: true, query: true, sample: true }, source, outline);
    expect(ctx.schemaSummary).toBe("schema main");
    expect(ctx.queryText).toBe("SELECT 1");
    expect(String(ctx.resultSample).split("\n")).toHaveLength(21);
    expect(ctx.resultSampleTruncated).toBe(false);
  });
  test("no query tab of the active connection: no queryText", async () => {
    const source = aiContextSource(queryTab("other"), lite);
    expect(
      await buildAskContext({ schema: false, query: true, sample: false }, source, outline),
    ).toEqual({ resultSampleTruncated: false });
  });
});

describe("provider texts", () => {
  test.each([
    ["mock", "", "Local / mock"],
    ["openai_compatible", "https://api.example.test/v1", "https://api.example.test/v1"],
    ["openai_compatible", "", "OpenAI-compatible"],
  ])("%s %s", (p, url, text) => expect(providerText(p, url)).toBe(text));
  test("remote target", () => {
    expect(remoteTarget("")).toBe("the configured API");
    expect(remoteTarget("http://x")).toBe("http://x");
  });
});
