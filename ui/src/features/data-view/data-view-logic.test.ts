import { describe, expect, test } from "vitest";
import type { EngineKind } from "../../api/types";
import {
  buildEquivalentQuery,
  initialPageSize,
  nextDisabled,
  previousDisabled,
  previousOffset,
  rangeText,
} from "./data-view-logic";

describe("buildEquivalentQuery", () => {
  const rows: [string, EngineKind, string[], string, number, number, string | null][] = [
    [
      "postgres quotes each part",
      "postgres",
      ["shop", "public", "orders"],
      "",
      100,
      0,
      'SELECT * FROM "shop"."public"."orders" LIMIT 100 OFFSET 0;',
    ],
    [
      "postgres doubles a double quote",
      "postgres",
      ['we"ird'],
      "",
      50,
      50,
      'SELECT * FROM "we""ird" LIMIT 50 OFFSET 50;',
    ],
    [
      "sqlite with a filter as typed",
      "sqlite",
      ["main", "customers"],
      " name = 'Ada' ",
      20,
      0,
      `SELECT * FROM "main"."customers" WHERE  name = 'Ada'  LIMIT 20 OFFSET 0;`,
    ],
    [
      "clickhouse doubles quotes",
      "clickhouse",
      ["db", 'a"b'],
      "",
      10,
      30,
      'SELECT * FROM "db"."a""b" LIMIT 10 OFFSET 30;',
    ],
    [
      "mysql uses backticks",
      "mysql",
      ["shop", "orders"],
      "",
      100,
      0,
      "SELECT * FROM `shop`.`orders` LIMIT 100 OFFSET 0;",
    ],
    [
      "mysql doubles a backtick",
      "mysql",
      ["a`b"],
      "x > 1",
      100,
      200,
      "SELECT * FROM `a``b` WHERE x > 1 LIMIT 100 OFFSET 200;",
    ],
    [
      "a blank filter is no filter",
      "postgres",
      ["t"],
      "   ",
      100,
      0,
      'SELECT * FROM "t" LIMIT 100 OFFSET 0;',
    ],
    [
      "mongodb two parts, blank filter",
      "mongodb",
      ["app", "users"],
      "",
      100,
      0,
      "db.users.find({}).skip(0).limit(100)",
    ],
    [
      "mongodb filter trimmed",
      "mongodb",
      ["app", "users"],
      ' {"a":1} ',
      50,
      100,
      'db.users.find({"a":1}).skip(100).limit(50)',
    ],
    ["mongodb one part: none", "mongodb", ["app"], "", 100, 0, null],
    ["mongodb three parts: none", "mongodb", ["app", "users", "x"], "", 100, 0, null],
    ["redis: none", "redis", ["0", "key"], "", 100, 0, null],
  ];
  test.each(rows)("%s", (_name, engine, path, filter, size, offset, expected) => {
    expect(buildEquivalentQuery(engine, path, filter, size, offset)).toBe(expected);
  });
});

describe("initialPageSize", () => {
  test.each([
    [250, 250],
    [2000, 500],
    [0, 100],
    [500, 500],
    [50, 50],
  ])("row limit %i gives %i", (limit, size) => expect(initialPageSize(limit)).toBe(size));
});

describe("range text and paging", () => {
  test.each([
    ["before the first answer", 0, 0, null, "1-0"],
    ["an empty table", 0, 0, 0, "0-0 of 0"],
    ["a full first page", 0, 20, 20, "1-20 of 20"],
    ["a middle page", 100, 100, 1234, "101-200 of 1,234"],
    ["past the end, unknown total", 200, 0, null, "201-200"],
  ] as const)("%s", (_n, offset, received, total, text) => {
    expect(rangeText(offset, received, total)).toBe(text);
  });

  test.each([
    ["first page", 0, 100, 20, true, true],
    ["exactly at the end", 0, 20, 20, true, true],
    ["more to come", 0, 20, 21, true, false],
    ["unknown total", 100, 100, null, false, false],
    ["last partial page", 100, 100, 150, false, true],
  ] as const)("%s", (_n, offset, size, total, prev, next) => {
    expect(previousDisabled(offset)).toBe(prev);
    expect(nextDisabled(offset, size, total)).toBe(next);
  });

  test("previous never goes below 0", () => {
    expect(previousOffset(30, 100)).toBe(0);
    expect(previousOffset(200, 100)).toBe(100);
  });
});
