import { describe, expect, test } from "vitest";
import type { ObjectStructure } from "../../api/types";
import {
  definitionHeading,
  detailEntries,
  relationshipSides,
  rowEstimateText,
  structureSections,
} from "./structure-logic";

const base: ObjectStructure = {
  kind: "table",
  qualifiedName: "main.orders",
  columns: [],
  primaryKey: [],
  foreignKeys: [],
  indexes: [],
  comment: null,
  ddl: null,
  ddlIsVerbatim: true,
  sampleDocument: null,
  rowEstimate: null,
  extra: null,
};
const column = {
  name: "id",
  dataType: "INTEGER",
  nullable: false,
  default: null,
  isPrimaryKey: true,
  comment: null,
};
const index = { name: "ix", columns: ["a"], unique: false, primary: false, method: null };
const fk = {
  name: "fk1",
  columns: ["customer_id"],
  referencedObject: "main.customers",
  referencedColumns: ["id"],
};

describe("structure sections", () => {
  test.each([
    ["nothing", {}, []],
    ["columns", { columns: [column] }, ["columns"]],
    ["indexes", { indexes: [index] }, ["indexes"]],
    ["relationships", { foreignKeys: [fk] }, ["relationships"]],
    ["a sample document", { sampleDocument: { a: 1 } }, ["sample"]],
    ["a sample document of 0 still shows", { sampleDocument: 0 }, ["sample"]],
    ["details", { extra: { engine: "x" } }, ["details"]],
    ["a definition", { ddl: "CREATE TABLE t (a)" }, ["definition"]],
    [
      "all, in page order",
      {
        columns: [column],
        indexes: [index],
        foreignKeys: [fk],
        sampleDocument: {},
        extra: {},
        ddl: "x",
      },
      ["columns", "indexes", "relationships", "sample", "details", "definition"],
    ],
  ] as const)("%s", (_n, patch, sections) =>
    expect(structureSections({ ...base, ...patch } as ObjectStructure)).toEqual(sections),
  );

  test("texts", () => {
    expect(definitionHeading(true)).toBe("Definition ");
    expect(definitionHeading(false)).toBe("Definition (reconstructed, best-effort)");
    expect(relationshipSides("main.orders", fk)).toEqual({
      from: "main.orders.customer_id",
      to: "main.customers.id",
    });
    expect(rowEstimateText(null)).toBeNull();
    expect(rowEstimateText(12)).toBe(`~${(12).toLocaleString()} rows`);
    expect(detailEntries({ a: "x", b: null, c: 2 })).toEqual([
      ["a", "x"],
      ["b", "null"],
      ["c", "2"],
    ]);
  });
});
