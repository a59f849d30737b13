import { describe, expect, it } from "vitest";
import { AI_TASK_LABELS, ENGINE_LABELS, ENGINE_ORDER, ENVIRONMENT_LABELS, SQL_ENGINES } from "./labels";

describe("label tables", () => {
  it("engines, in the order of the connection dialog", () => {
    expect(Object.entries(ENGINE_LABELS)).toEqual([
      ["postgres", "PostgreSQL"],
      ["mysql", "MySQL / MariaDB"],
      ["sqlite", "SQLite"],
      ["redis", "Redis / Valkey"],
      ["mongodb", "MongoDB"],
      ["clickhouse", "ClickHouse"],
    ]);
    expect(ENGINE_ORDER).toEqual(["postgres", "mysql", "sqlite", "redis", "mongodb", "clickhouse"]);
    expect(SQL_ENGINES).toEqual(["postgres", "mysql", "sqlite", "clickhouse"]);
  });

  it("environments and AI tasks", () => {
    expect(ENVIRONMENT_LABELS).toEqual({
      local: "Local",
      development: "Development",
      staging: "Staging",
      production: "Production",
    });
    expect(AI_TASK_LABELS).toEqual({
      explain_schema: "Explain this schema",
      explain_query: "Explain this query",
      generate_query: "Generate a query",
      improve_query: "Improve / format query",
      identify_relationships: "Identify relationships",
      summarize_results: "Summarize results",
    });
  });
});
