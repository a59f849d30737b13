// Shapes of what crosses the command bridge. Results are passed on as the back end writes them;
// their rows may stay the answer's text until they are read (api/answer-rows).
import type { ResultRows } from "./answer-rows";

export type EngineKind = "postgres" | "mysql" | "sqlite" | "redis" | "mongodb" | "clickhouse";
export type Environment = "local" | "development" | "staging" | "production";
export type SslMode = "disable" | "prefer" | "require";
export type ThemePreference = "dark" | "light" | "system";
export type ResolvedTheme = "dark" | "light";

export interface AppError {
  code: string;
  message: string;
  hint?: string | null;
}

export type SshAuthMethod =
  { kind: "auto" } | { kind: "password" } | { kind: "private_key"; path: string };

export interface UnixSocketPeerAuth {
  socketPath: string;
  osUser: string | null;
}

export interface SshTunnelConfig {
  enabled: boolean;
  host: string;
  port: number;
  username: string | null;
  auth: SshAuthMethod;
  savedHostId: string | null;
}

export type ConnectionTarget =
  | {
      engine: "postgres" | "mysql";
      host: string;
      port: number;
      username: string;
      database: string | null;
      sslMode: SslMode;
      peerAuth: UnixSocketPeerAuth | null;
    }
  | { engine: "sqlite"; path: string }
  | { engine: "redis"; url: string; username: string | null }
  | { engine: "mongodb"; uri: string }
  | { engine: "clickhouse"; url: string; username: string; database: string };

export interface ConnectionProfile {
  id: string;
  name: string;
  environment: Environment;
  color: string;
  readOnly: boolean;
  aiEnabled: boolean;
  target: ConnectionTarget;
  sshTunnel: SshTunnelConfig | null;
  createdAt: string;
  updatedAt: string;
}

export interface ConnectionSecretInput {
  password?: string | null;
  sshPassphrase?: string | null;
}

export interface SshHost {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string | null;
  auth: SshAuthMethod;
  createdAt: string;
  updatedAt: string;
}

export interface ConnectionDiagnostics {
  success: boolean;
  message: string;
  latencyMs: number | null;
  serverVersion: string | null;
}

export interface EnvironmentDefaults {
  color: string;
  readOnly: boolean;
}

export interface ParsedConnectionString {
  host: string | null;
  port: number | null;
  username: string | null;
  password: string | null;
  database: string | null;
  sslMode: SslMode | null;
}

export interface DiscoverySshTarget {
  host: string;
  port: number;
  username: string | null;
  auth: SshAuthMethod;
  [key: string]: unknown;
}

export interface DiscoveredService {
  engine: EngineKind;
  port: number;
  detail: string;
  confirmed: boolean;
}

export type ObjectKind =
  | "namespace"
  | "schema"
  | "table"
  | "view"
  | "collection"
  | "function"
  | "column"
  | "index"
  | "key_namespace"
  | "key";

export interface ExplorerNode {
  id: string;
  name: string;
  kind: ObjectKind;
  qualifiedName: string;
  hasChildren: boolean;
  // Engine-specific extras; the explorer reads `dataType` (text) and `ttlSeconds` (-1: no expiry).
  metadata: Record<string, unknown> | null;
}

export interface ColumnInfo {
  name: string;
  dataType: string;
  nullable: boolean;
  default: string | null;
  isPrimaryKey: boolean;
  comment: string | null;
}

export interface IndexInfo {
  name: string;
  columns: string[];
  unique: boolean;
  primary: boolean;
  method: string | null;
}

export interface ForeignKeyInfo {
  name: string;
  columns: string[];
  referencedObject: string;
  referencedColumns: string[];
}

export interface ObjectStructure {
  kind: ObjectKind;
  qualifiedName: string;
  columns: ColumnInfo[];
  primaryKey: string[];
  foreignKeys: ForeignKeyInfo[];
  indexes: IndexInfo[];
  comment: string | null;
  ddl: string | null;
  ddlIsVerbatim: boolean;
  sampleDocument: unknown | null;
  rowEstimate: number | null;
  extra: unknown | null;
}

export interface ConnectorCapabilities {
  namespaces: boolean;
  schemas: boolean;
  structuredObjects: boolean;
  keyValue: boolean;
  functions: boolean;
  indexes: boolean;
  foreignKeys: boolean;
  ddl: boolean;
  explain: boolean;
  transactions: boolean;
  cancel: boolean;
}

export interface StatementRisk {
  statement: string;
  isMutating: boolean;
  matchedKeywords: string[];
  // The server's own message when it refused the statement in a read-only trial.
  serverMessage: string | null;
}

export interface RiskAssessment {
  isMutating: boolean;
  statements: StatementRisk[];
}

// One statement of an editor text as the back end cuts it, in UTF-16 offsets (the editor's).
// `start`..`end` is its extent: from just after the delimiter before it to its own delimiter
// (the text's length for the last); `textStart`..`textEnd` is the statement a run sends.
export interface StatementRange {
  start: number;
  end: number;
  textStart: number;
  textEnd: number;
}

export type CellValue =
  | { t: "Null" }
  | { t: "Bool"; v: boolean }
  // Beyond ±(2^53−1) the back end sends the exact digits as a string.
  | { t: "Int"; v: number | string }
  // NaN and the infinities are written as null.
  | { t: "Float"; v: number | null }
  | { t: "Decimal"; v: string }
  | { t: "Text"; v: string }
  | { t: "Bytes"; v: string }
  | { t: "Json"; v: unknown };

export interface ResultColumn {
  name: string;
  dataType: string;
  nullable: boolean | null;
}

export interface QueryResult {
  columns: ResultColumn[];
  // Each row a list of cells in column order.
  rows: ResultRows;
  rowCount: number | null;
  rowsAffected: number | null;
  durationMs: number;
  truncated: boolean;
  notices: string[];
}

export type ExecuteOutcome =
  | { type: "completed"; result: QueryResult }
  | {
      type: "confirmationRequired";
      risk: RiskAssessment;
      environment: Environment;
      connectionName: string;
    };

export interface RunStatementRequest {
  connectionId: string;
  statement: string;
  maxRows: number;
  timeoutMs: number;
  confirmed: boolean;
  queryToken: string;
  database: string | null;
}

export interface FetchTableDataRequest {
  connectionId: string;
  path: string[];
  opts: { limit: number; offset: number; sort: unknown | null; filter: string | null };
  queryToken: string;
}

export interface QueryHistoryEntry {
  id: string;
  connectionId: string | null;
  connectionName: string;
  engine: EngineKind;
  statement: string;
  status: "success" | "error" | "cancelled";
  errorMessage: string | null;
  rowCount: number | null;
  durationMs: number | null;
  executedAt: string;
}

export type AiProvider = "mock" | "openai_compatible" | (string & {});

export interface AiSettings {
  provider: AiProvider;
  baseUrl: string;
  model: string;
  hasApiKey: boolean;
}

export interface AiSettingsInput {
  provider: AiProvider;
  baseUrl: string;
  model: string;
}

export type AiTask =
  | "explain_schema"
  | "explain_query"
  | "generate_query"
  | "improve_query"
  | "identify_relationships"
  | "summarize_results";

export interface AiContextLimits {
  schemaSummaryChars: number;
  queryTextChars: number;
  resultSampleChars: number;
}
// Parts left out are absent, never null.
export interface AiContext {
  schemaSummary?: string;
  queryText?: string;
  resultSample?: string;
  resultSampleTruncated: boolean;
}
export interface AiRequest {
  task: AiTask;
  userPrompt: string;
  context: AiContext;
  engineLabel: string;
  connectionId: string | null;
}
export interface AiResponse {
  message: string;
  suggestedSql: string | null;
}

export interface AppSettings {
  theme: ThemePreference;
  defaultRowLimit: number;
  queryTimeoutMs: number;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// Every command of the back end's table: the arguments the page sends (an optional one as null,
// never left out) and the answer the back end writes (null for none). The command client
// (api/commands) sends commands through this table only.
export interface Commands {
  list_connections: { args: Record<string, never>; answer: ConnectionProfile[] };
  validate_connection: { args: { profile: ConnectionProfile }; answer: string[] };
  save_connection: {
    args: { profile: ConnectionProfile; secret: ConnectionSecretInput | null };
    answer: ConnectionProfile;
  };
  delete_connection: { args: { id: string }; answer: null };
  test_connection: {
    args: { profile: ConnectionProfile; secret: ConnectionSecretInput | null };
    answer: ConnectionDiagnostics;
  };
  connect_connection: { args: { id: string }; answer: ConnectionDiagnostics };
  disconnect_connection: { args: { id: string }; answer: null };
  connection_is_connected: { args: { id: string }; answer: boolean };
  list_connected_ids: { args: Record<string, never>; answer: string[] };
  default_environment_settings: {
    args: { environment: Environment };
    answer: EnvironmentDefaults;
  };
  parse_connection_string: {
    args: { engine: EngineKind; input: string };
    answer: ParsedConnectionString;
  };
  list_ssh_hosts: { args: Record<string, never>; answer: SshHost[] };
  validate_ssh_host_input: { args: { host: SshHost }; answer: string[] };
  save_ssh_host: { args: { host: SshHost; secret: string | null }; answer: SshHost };
  delete_ssh_host: { args: { id: string }; answer: null };
  test_ssh_host: { args: { host: SshHost; secret: string | null }; answer: ConnectionDiagnostics };
  discover_services: {
    args: { targetHost: string; ssh: DiscoverySshTarget | null; sshSecret: string | null };
    answer: DiscoveredService[];
  };
  browse_schema: { args: { connectionId: string; path: string[] }; answer: ExplorerNode[] };
  describe_object: { args: { connectionId: string; path: string[] }; answer: ObjectStructure };
  connector_capabilities: { args: { connectionId: string }; answer: ConnectorCapabilities };
  assess_statement_risk: {
    args: { engine: EngineKind; statement: string };
    answer: RiskAssessment;
  };
  statement_ranges: { args: { engine: EngineKind; text: string }; answer: StatementRange[] };
  run_statement: { args: RunStatementRequest; answer: ExecuteOutcome };
  cancel_query: { args: { queryToken: string }; answer: boolean };
  fetch_table_data: { args: FetchTableDataRequest; answer: QueryResult };
  list_query_history: {
    args: { connectionId: string | null; limit: number };
    answer: QueryHistoryEntry[];
  };
  clear_query_history: { args: Record<string, never>; answer: null };
  get_ai_settings: { args: Record<string, never>; answer: AiSettings };
  save_ai_settings: { args: { settings: AiSettingsInput; apiKey: string | null }; answer: null };
  ai_context_limits: { args: Record<string, never>; answer: AiContextLimits };
  ai_estimate_context_size: { args: { context: AiContext }; answer: number };
  ai_complete: { args: { request: AiRequest }; answer: AiResponse };
  get_app_settings: { args: Record<string, never>; answer: AppSettings };
  save_app_settings: { args: { settings: AppSettings }; answer: null };
  app_version: { args: Record<string, never>; answer: string };
  write_text_file: { args: { path: string; contents: string }; answer: null };
}
