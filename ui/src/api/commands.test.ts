import { beforeEach, describe, expect, it } from "vitest";
import {
  aiApi,
  connectionsApi,
  discoveryApi,
  filesApi,
  historyApi,
  openFileDialog,
  queryApi,
  saveFileDialog,
  schemaApi,
  settingsApi,
  sshHostsApi,
} from "./commands";
import { FakeBridge } from "./test-transport";
import type {
  ConnectionProfile,
  FetchTableDataRequest,
  RunStatementRequest,
  SshHost,
} from "./types";

const AI_REQUEST = {
  task: "generate_query",
  userPrompt: "",
  context: { resultSampleTruncated: false },
  engineLabel: "SQLite",
  connectionId: null,
} as const;

const profile = { id: "p1", name: "db" } as ConnectionProfile;
const host = { id: "h1", name: "bastion" } as SshHost;
const run: RunStatementRequest = {
  connectionId: "c",
  statement: "select 1",
  maxRows: 500,
  timeoutMs: 30000,
  confirmed: false,
  queryToken: "t",
  database: null,
};
const fetchReq: FetchTableDataRequest = {
  connectionId: "c",
  path: ["a", "b"],
  opts: { limit: 100, offset: 0, sort: null, filter: null },
  queryToken: "t",
};

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
});

describe("command groups", () => {
  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ["connections.list", () => connectionsApi.list(), "list_connections", {}],
    [
      "connections.validate",
      () => connectionsApi.validate(profile),
      "validate_connection",
      { profile },
    ],
    [
      "connections.save without secret",
      () => connectionsApi.save(profile),
      "save_connection",
      { profile, secret: null },
    ],
    [
      "connections.save with secret",
      () => connectionsApi.save(profile, { password: "pw" }),
      "save_connection",
      { profile, secret: { password: "pw" } },
    ],
    ["connections.remove", () => connectionsApi.remove("p1"), "delete_connection", { id: "p1" }],
    [
      "connections.test",
      () => connectionsApi.test(profile),
      "test_connection",
      { profile, secret: null },
    ],
    ["connections.connect", () => connectionsApi.connect("p1"), "connect_connection", { id: "p1" }],
    [
      "connections.disconnect",
      () => connectionsApi.disconnect("p1"),
      "disconnect_connection",
      { id: "p1" },
    ],
    [
      "connections.isConnected",
      () => connectionsApi.isConnected("p1"),
      "connection_is_connected",
      { id: "p1" },
    ],
    [
      "connections.listConnectedIds",
      () => connectionsApi.listConnectedIds(),
      "list_connected_ids",
      {},
    ],
    [
      "connections.environmentDefaults",
      () => connectionsApi.environmentDefaults("staging"),
      "default_environment_settings",
      { environment: "staging" },
    ],
    [
      "connections.parseConnectionString",
      () => connectionsApi.parseConnectionString("postgres", "x"),
      "parse_connection_string",
      { engine: "postgres", input: "x" },
    ],
    ["sshHosts.list", () => sshHostsApi.list(), "list_ssh_hosts", {}],
    ["sshHosts.validate", () => sshHostsApi.validate(host), "validate_ssh_host_input", { host }],
    ["sshHosts.save", () => sshHostsApi.save(host), "save_ssh_host", { host, secret: null }],
    ["sshHosts.remove", () => sshHostsApi.remove("h1"), "delete_ssh_host", { id: "h1" }],
    ["sshHosts.test", () => sshHostsApi.test(host, "pw"), "test_ssh_host", { host, secret: "pw" }],
    [
      "discovery.discover",
      () => discoveryApi.discover("10.0.0.1"),
      "discover_services",
      { targetHost: "10.0.0.1", ssh: null, sshSecret: null },
    ],
    [
      "schema.browse",
      () => schemaApi.browse("c", []),
      "browse_schema",
      { connectionId: "c", path: [] },
    ],
    [
      "schema.describe",
      () => schemaApi.describe("c", ["t"]),
      "describe_object",
      { connectionId: "c", path: ["t"] },
    ],
    [
      "schema.capabilities",
      () => schemaApi.capabilities("c"),
      "connector_capabilities",
      { connectionId: "c" },
    ],
    [
      "query.assessRisk",
      () => queryApi.assessRisk("sqlite", "drop"),
      "assess_statement_risk",
      { engine: "sqlite", statement: "drop" },
    ],
    [
      "query.statementRanges",
      () => queryApi.statementRanges("mysql", "select 1"),
      "statement_ranges",
      { engine: "mysql", text: "select 1" },
    ],
    ["query.run sends the request itself", () => queryApi.run(run), "run_statement", { ...run }],
    ["query.cancel", () => queryApi.cancel("t"), "cancel_query", { queryToken: "t" }],
    [
      "query.fetchTableData sends the request itself",
      () => queryApi.fetchTableData(fetchReq),
      "fetch_table_data",
      { ...fetchReq },
    ],
    [
      "history.list",
      () => historyApi.list(null, 200),
      "list_query_history",
      { connectionId: null, limit: 200 },
    ],
    ["history.clear", () => historyApi.clear(), "clear_query_history", {}],
    ["ai.getSettings", () => aiApi.getSettings(), "get_ai_settings", {}],
    [
      "ai.saveSettings",
      () => aiApi.saveSettings({ provider: "mock", baseUrl: "", model: "" }),
      "save_ai_settings",
      { settings: { provider: "mock", baseUrl: "", model: "" }, apiKey: null },
    ],
    ["ai.contextLimits", () => aiApi.contextLimits(), "ai_context_limits", {}],
    [
      "ai.estimateContextSize",
      () => aiApi.estimateContextSize({ resultSampleTruncated: false }),
      "ai_estimate_context_size",
      { context: { resultSampleTruncated: false } },
    ],
    ["ai.complete", () => aiApi.complete(AI_REQUEST), "ai_complete", { request: AI_REQUEST }],
    ["settings.get", () => settingsApi.get(), "get_app_settings", {}],
    [
      "settings.save",
      () => settingsApi.save({ theme: "dark", defaultRowLimit: 1, queryTimeoutMs: 2 }),
      "save_app_settings",
      { settings: { theme: "dark", defaultRowLimit: 1, queryTimeoutMs: 2 } },
    ],
    ["settings.version", () => settingsApi.version(), "app_version", {}],
    [
      "files.writeTextFile",
      () => filesApi.writeTextFile("/p", "c"),
      "write_text_file",
      { path: "/p", contents: "c" },
    ],
    [
      "openFileDialog",
      () => openFileDialog({ multiple: false }),
      "dialog_open",
      { options: { multiple: false } },
    ],
    [
      "saveFileDialog",
      () => saveFileDialog({ defaultPath: "r.csv" }),
      "dialog_save",
      { options: { defaultPath: "r.csv" } },
    ],
  ];

  it.each(cases)("%s", async (_name, call, command, args) => {
    await call().catch(() => undefined);
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].name).toBe(command);
    // toStrictEqual tells an explicit null from a missing key.
    expect(bridge.calls[0].args).toStrictEqual(args);
  });

  it("every one of the 36 commands has a function", () => {
    const commands = new Set(cases.map((c) => c[2]).filter((n) => !n.startsWith("dialog_")));
    expect(commands.size).toBe(36);
  });

  it("run passes the caller's object itself, not wrapped", async () => {
    await queryApi.run(run).catch(() => undefined);
    expect(bridge.calls[0].args).toBe(run);
  });

  it("dialog options are frozen", async () => {
    await openFileDialog({ title: "t" }).catch(() => undefined);
    expect(Object.isFrozen(bridge.calls[0].args.options)).toBe(true);
  });
});
