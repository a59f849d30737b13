// Every back-end command, grouped by subject. Argument keys are the command table's; optional
// arguments always travel as an explicit null.
import { invokeCommand } from "./client";
import type {
  AiContext,
  AiContextLimits,
  AiRequest,
  AiResponse,
  AiSettings,
  AiSettingsInput,
  AppSettings,
  ConnectionDiagnostics,
  ConnectionProfile,
  ConnectionSecretInput,
  ConnectorCapabilities,
  DiscoveredService,
  DiscoverySshTarget,
  EngineKind,
  Environment,
  EnvironmentDefaults,
  ExecuteOutcome,
  ExplorerNode,
  FetchTableDataRequest,
  ObjectStructure,
  OpenDialogOptions,
  ParsedConnectionString,
  QueryHistoryEntry,
  QueryResult,
  RiskAssessment,
  RunStatementRequest,
  SaveDialogOptions,
  SshHost,
  StatementRange,
} from "./types";

export const connectionsApi = {
  list: () => invokeCommand<ConnectionProfile[]>("list_connections"),
  validate: (profile: ConnectionProfile) =>
    invokeCommand<string[]>("validate_connection", { profile }),
  save: (profile: ConnectionProfile, secret?: ConnectionSecretInput | null) =>
    invokeCommand<ConnectionProfile>("save_connection", { profile, secret: secret ?? null }),
  remove: (id: string) => invokeCommand<void>("delete_connection", { id }),
  test: (profile: ConnectionProfile, secret?: ConnectionSecretInput | null) =>
    invokeCommand<ConnectionDiagnostics>("test_connection", { profile, secret: secret ?? null }),
  connect: (id: string) => invokeCommand<ConnectionDiagnostics>("connect_connection", { id }),
  disconnect: (id: string) => invokeCommand<void>("disconnect_connection", { id }),
  isConnected: (id: string) => invokeCommand<boolean>("connection_is_connected", { id }),
  listConnectedIds: () => invokeCommand<string[]>("list_connected_ids"),
  environmentDefaults: (environment: Environment) =>
    invokeCommand<EnvironmentDefaults>("default_environment_settings", { environment }),
  parseConnectionString: (engine: EngineKind, input: string) =>
    invokeCommand<ParsedConnectionString>("parse_connection_string", { engine, input }),
};

export const sshHostsApi = {
  list: () => invokeCommand<SshHost[]>("list_ssh_hosts"),
  validate: (host: SshHost) => invokeCommand<string[]>("validate_ssh_host_input", { host }),
  save: (host: SshHost, secret?: string | null) =>
    invokeCommand<SshHost>("save_ssh_host", { host, secret: secret ?? null }),
  remove: (id: string) => invokeCommand<void>("delete_ssh_host", { id }),
  test: (host: SshHost, secret?: string | null) =>
    invokeCommand<ConnectionDiagnostics>("test_ssh_host", { host, secret: secret ?? null }),
};

export const discoveryApi = {
  discover: (targetHost: string, ssh?: DiscoverySshTarget | null, sshSecret?: string | null) =>
    invokeCommand<DiscoveredService[]>("discover_services", {
      targetHost,
      ssh: ssh ?? null,
      sshSecret: sshSecret ?? null,
    }),
};

export const schemaApi = {
  browse: (connectionId: string, path: string[]) =>
    invokeCommand<ExplorerNode[]>("browse_schema", { connectionId, path }),
  describe: (connectionId: string, path: string[]) =>
    invokeCommand<ObjectStructure>("describe_object", { connectionId, path }),
  capabilities: (connectionId: string) =>
    invokeCommand<ConnectorCapabilities>("connector_capabilities", { connectionId }),
};

export const queryApi = {
  assessRisk: (engine: EngineKind, statement: string) =>
    invokeCommand<RiskAssessment>("assess_statement_risk", { engine, statement }),
  statementRanges: (engine: EngineKind, text: string) =>
    invokeCommand<StatementRange[]>("statement_ranges", { engine, text }),
  run: (request: RunStatementRequest) => invokeCommand<ExecuteOutcome>("run_statement", request),
  cancel: (queryToken: string) => invokeCommand<boolean>("cancel_query", { queryToken }),
  fetchTableData: (request: FetchTableDataRequest) =>
    invokeCommand<QueryResult>("fetch_table_data", request),
};

export const historyApi = {
  list: (connectionId: string | null, limit: number) =>
    invokeCommand<QueryHistoryEntry[]>("list_query_history", { connectionId, limit }),
  clear: () => invokeCommand<void>("clear_query_history"),
};

export const aiApi = {
  getSettings: () => invokeCommand<AiSettings>("get_ai_settings"),
  saveSettings: (settings: AiSettingsInput, apiKey?: string | null) =>
    invokeCommand<void>("save_ai_settings", { settings, apiKey: apiKey ?? null }),
  contextLimits: () => invokeCommand<AiContextLimits>("ai_context_limits"),
  estimateContextSize: (context: AiContext) =>
    invokeCommand<number>("ai_estimate_context_size", { context }),
  complete: (request: AiRequest) => invokeCommand<AiResponse>("ai_complete", { request }),
};

export const settingsApi = {
  get: () => invokeCommand<AppSettings>("get_app_settings"),
  save: (settings: AppSettings) => invokeCommand<void>("save_app_settings", { settings }),
  version: () => invokeCommand<string>("app_version"),
};

export const filesApi = {
  writeTextFile: (path: string, contents: string) =>
    invokeCommand<void>("write_text_file", { path, contents }),
};

// The window's native dialogs: framework operations beside the command table.
export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>("dialog_open", {
    options: Object.freeze({ ...options }),
  });
}

export function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  return invokeCommand<string | null>("dialog_save", { options: Object.freeze({ ...options }) });
}

// Closes the window once the user agreed to lose unsaved text (the window asked the page).
export function closeWindow(): Promise<boolean> {
  return invokeCommand<boolean>("window_close");
}
