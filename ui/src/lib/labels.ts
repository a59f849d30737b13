// Display names of engines, environments and AI tasks.
import type { AiTask, EngineKind, Environment } from "../api/types";

// In the order of the engine choice of the connection dialog.
export const ENGINE_LABELS: Readonly<Record<EngineKind, string>> = {
  postgres: "PostgreSQL",
  mysql: "MySQL / MariaDB",
  sqlite: "SQLite",
  redis: "Redis / Valkey",
  mongodb: "MongoDB",
  clickhouse: "ClickHouse",
};

export const ENGINE_ORDER = Object.keys(ENGINE_LABELS) as EngineKind[];

// Engines whose statements are SQL.
export const SQL_ENGINES: readonly EngineKind[] = ["postgres", "mysql", "sqlite", "clickhouse"];

export const ENVIRONMENT_LABELS: Readonly<Record<Environment, string>> = {
  local: "Local",
  development: "Development",
  staging: "Staging",
  production: "Production",
};

export const AI_TASK_LABELS: Readonly<Record<AiTask, string>> = {
  explain_schema: "Explain this schema",
  explain_query: "Explain this query",
  generate_query: "Generate a query",
  improve_query: "Improve / format query",
  identify_relationships: "Identify relationships",
  summarize_results: "Summarize results",
};
