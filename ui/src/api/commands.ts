// Every back-end command, grouped by subject. Argument keys and answers are the command table's
// (Commands in ./types); optional arguments always travel as an explicit null.
import { invokeCommand } from "./client";
import type {
  AiContext,
  AiRequest,
  AiSettingsInput,
  AppSettings,
  Commands,
  ConnectionProfile,
  ConnectionSecretInput,
  DiscoverySshTarget,
  EngineKind,
  Environment,
  FetchTableDataRequest,
  OpenDialogOptions,
  RunStatementRequest,
  SaveDialogOptions,
  SshHost,
} from "./types";

// A command of the table, sent the arguments the table gives it.
function command<K extends keyof Commands>(
  name: K,
  args: Commands[K]["args"],
): Promise<Commands[K]["answer"]> {
  return invokeCommand<Commands[K]["answer"]>(name, args);
}

export const connectionsApi = {
  list: () => command("list_connections", {}),
  validate: (profile: ConnectionProfile) => command("validate_connection", { profile }),
  save: (profile: ConnectionProfile, secret?: ConnectionSecretInput | null) =>
    command("save_connection", { profile, secret: secret ?? null }),
  remove: (id: string) => command("delete_connection", { id }),
  test: (profile: ConnectionProfile, secret?: ConnectionSecretInput | null) =>
    command("test_connection", { profile, secret: secret ?? null }),
  connect: (id: string) => command("connect_connection", { id }),
  disconnect: (id: string) => command("disconnect_connection", { id }),
  isConnected: (id: string) => command("connection_is_connected", { id }),
  listConnectedIds: () => command("list_connected_ids", {}),
  environmentDefaults: (environment: Environment) =>
    command("default_environment_settings", { environment }),
  parseConnectionString: (engine: EngineKind, input: string) =>
    command("parse_connection_string", { engine, input }),
};

export const sshHostsApi = {
  list: () => command("list_ssh_hosts", {}),
  validate: (host: SshHost) => command("validate_ssh_host_input", { host }),
  save: (host: SshHost, secret?: string | null) =>
    command("save_ssh_host", { host, secret: secret ?? null }),
  remove: (id: string) => command("delete_ssh_host", { id }),
  test: (host: SshHost, secret?: string | null) =>
    command("test_ssh_host", { host, secret: secret ?? null }),
};

export const discoveryApi = {
  discover: (targetHost: string, ssh?: DiscoverySshTarget | null, sshSecret?: string | null) =>
    command("discover_services", {
      targetHost,
      ssh: ssh ?? null,
      sshSecret: sshSecret ?? null,
    }),
};

export const schemaApi = {
  browse: (connectionId: string, path: string[]) =>
    command("browse_schema", { connectionId, path }),
  describe: (connectionId: string, path: string[]) =>
    command("describe_object", { connectionId, path }),
  capabilities: (connectionId: string) => command("connector_capabilities", { connectionId }),
};

export const queryApi = {
  assessRisk: (engine: EngineKind, statement: string) =>
    command("assess_statement_risk", { engine, statement }),
  statementRanges: (engine: EngineKind, text: string) =>
    command("statement_ranges", { engine, text }),
  run: (request: RunStatementRequest) => command("run_statement", request),
  cancel: (queryToken: string) => command("cancel_query", { queryToken }),
  fetchTableData: (request: FetchTableDataRequest) => command("fetch_table_data", request),
};

export const historyApi = {
  list: (connectionId: string | null, limit: number) =>
    command("list_query_history", { connectionId, limit }),
  clear: () => command("clear_query_history", {}),
};

export const aiApi = {
  getSettings: () => command("get_ai_settings", {}),
  saveSettings: (settings: AiSettingsInput, apiKey?: string | null) =>
    command("save_ai_settings", { settings, apiKey: apiKey ?? null }),
  contextLimits: () => command("ai_context_limits", {}),
  estimateContextSize: (context: AiContext) => command("ai_estimate_context_size", { context }),
  complete: (request: AiRequest) => command("ai_complete", { request }),
};

export const settingsApi = {
  get: () => command("get_app_settings", {}),
  save: (settings: AppSettings) => command("save_app_settings", { settings }),
  version: () => command("app_version", {}),
};

export const filesApi = {
  writeTextFile: (path: string, contents: string) => command("write_text_file", { path, contents }),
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
