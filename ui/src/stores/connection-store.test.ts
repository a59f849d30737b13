import { beforeEach, describe, expect, it } from "vitest";
import { queryApi, schemaApi } from "../api/commands";
import { FakeBridge } from "../api/test-transport";
import type { ConnectionProfile } from "../api/types";
import { connectionStore } from "./connection-store";
import { sshHostStore } from "./ssh-host-store";
import { settingsStore } from "./settings-store";
import { toastStore } from "./toast-store";

const p = (id: string, name: string) => ({ id, name }) as ConnectionProfile;
const initial = connectionStore.getState();
let bridge: FakeBridge;
beforeEach(() => {
  connectionStore.setState(initial, true);
  bridge = new FakeBridge();
});
const s = () => connectionStore.getState();

describe("a connection error makes the sidebar ask whether the connection is still open", () => {
  const lost = {
    code: "connection",
    message: "The connection to pg was lost: server closed the connection",
    hint: null,
  };
  const run = () =>
    queryApi.run({
      connectionId: "1",
      statement: "SELECT 1",
      maxRows: 500,
      timeoutMs: 30000,
      confirmed: false,
      queryToken: "t",
      database: null,
    });
  it.each([
    ["a run lost its link and the back end says closed", run, lost, false, false],
    ["a run lost its link but the back end reconnected", run, lost, true, true],
    ["a browse lost its link", () => schemaApi.browse("1", []), lost, false, false],
    [
      "a query error changes nothing",
      run,
      { code: "query", message: "syntax error", hint: null },
      false,
      true,
    ],
  ] as const)("%s", async (_name, command, error, answer, connected) => {
    connectionStore.setState({ connectedIds: new Set(["1", "2"]) });
    bridge
      .on("run_statement", () => Promise.reject(error))
      .on("browse_schema", () => Promise.reject(error))
      .on("connection_is_connected", () => answer);
    await expect(command()).rejects.toEqual(error);
    await expect
      .poll(() => bridge.names().includes("connection_is_connected"))
      .toBe(error.code === "connection");
    await expect.poll(() => s().connectedIds.has("1")).toBe(connected);
    expect(s().connectedIds.has("2")).toBe(true);
  });
});

describe("connectionStore", () => {
  it("load takes profiles and connected ids; a failure keeps the lists and records the error", async () => {
    bridge.on("list_connections", () => [p("1", "a")]).on("list_connected_ids", () => ["1"]);
    await s().load();
    expect(s()).toMatchObject({ profiles: [p("1", "a")], loaded: true, error: null });
    expect([...s().connectedIds]).toEqual(["1"]);
    bridge.on("list_connections", () => {
      throw { code: "internal", message: "store down", hint: null };
    });
    await expect(s().load()).resolves.toBeUndefined();
    expect(s().profiles).toEqual([p("1", "a")]);
    expect(s().error).toEqual({ code: "internal", message: "store down", hint: null });
  });

  it.each([
    [
      "a new first name goes first",
      [p("1", "beta"), p("2", "gamma")],
      p("3", "alpha"),
      ["alpha", "beta", "gamma"],
    ],
    [
      "an existing profile is replaced in place",
      [p("1", "beta"), p("2", "gamma")],
      p("2", "gamma2"),
      ["beta", "gamma2"],
    ],
    ["a rename re-sorts", [p("1", "beta"), p("2", "gamma")], p("2", "aaa"), ["aaa", "beta"]],
    ["case-insensitive collation", [p("1", "Beta")], p("2", "alpha"), ["alpha", "Beta"]],
  ])("save: %s", async (_name, before, saved, names) => {
    connectionStore.setState({ profiles: before });
    bridge.on("save_connection", () => saved);
    await s().save(saved);
    expect(s().profiles.map((x) => x.name)).toEqual(names);
    expect(bridge.calls[0].args).toStrictEqual({ profile: saved, secret: null });
  });

  it("remove clears the active id; disconnect keeps it", async () => {
    bridge.on("delete_connection", () => null).on("disconnect_connection", () => null);
    connectionStore.setState({
      profiles: [p("1", "a"), p("2", "b")],
      connectedIds: new Set(["1", "2"]),
      activeConnectionId: "2",
    });
    await s().disconnect("2");
    expect(s().activeConnectionId).toBe("2");
    expect(s().connectedIds.has("2")).toBe(false);
    await s().remove("2");
    expect(s().activeConnectionId).toBeNull();
    expect(s().profiles.map((x) => x.id)).toEqual(["1"]);
  });

  it("a failed connect leaves the id neither connecting nor connected; a success marks it connected", async () => {
    let during: boolean | undefined;
    bridge.on("connect_connection", () => {
      during = s().connectingIds.has("1");
      throw { code: "connection", message: "refused", hint: null };
    });
    await expect(s().connect("1")).rejects.toEqual({
      code: "connection",
      message: "refused",
      hint: null,
    });
    expect(during).toBe(true);
    expect(s().connectingIds.has("1")).toBe(false);
    expect(s().connectedIds.has("1")).toBe(false);
    bridge.on("connect_connection", () => ({ success: true }));
    await s().connect("1");
    expect(s().connectedIds.has("1")).toBe(true);
  });

  it("profileById", () => {
    connectionStore.setState({ profiles: [p("1", "a")] });
    expect(s().profileById("1")).toEqual(p("1", "a"));
    expect(s().profileById("")).toBeUndefined();
    expect(s().profileById(null)).toBeUndefined();
    expect(s().profileById("x")).toBeUndefined();
  });
});

describe("sshHostStore", () => {
  it("saves sorted, removes, and never rejects on load", async () => {
    bridge.on("save_ssh_host", (args) => args.host).on("delete_ssh_host", () => null);
    await sshHostStore.getState().save({ id: "1", name: "b" } as never);
    await sshHostStore.getState().save({ id: "2", name: "a" } as never);
    expect(sshHostStore.getState().hosts.map((h) => h.name)).toEqual(["a", "b"]);
    await sshHostStore.getState().remove("2");
    expect(sshHostStore.getState().hostById("1")?.name).toBe("b");
    await sshHostStore.getState().load();
    expect(sshHostStore.getState()).toMatchObject({ loaded: true, error: { code: "internal" } });
  });
});

describe("settingsStore", () => {
  it("load failure shows a danger toast and still sets loaded", async () => {
    await settingsStore.getState().load();
    expect(settingsStore.getState().loaded).toBe(true);
    expect(toastStore.getState().toasts.at(-1)).toMatchObject({
      title: "Could not load settings",
      variant: "danger",
    });
  });

  it.each([
    ["without a key keeps hasApiKey", false, null, false],
    ["with a key sets hasApiKey", false, "sk", true],
    ["an empty key keeps hasApiKey", true, "", true],
  ])("saveAiSettings %s", async (_name, had, key, expected) => {
    bridge.on("save_ai_settings", () => null);
    await settingsStore
      .getState()
      .saveAiSettings({ provider: "mock", baseUrl: "", model: "", hasApiKey: had }, key);
    expect(settingsStore.getState().aiSettings.hasApiKey).toBe(expected);
    expect(bridge.calls.at(-1)!.args).toStrictEqual({
      settings: { provider: "mock", baseUrl: "", model: "" },
      apiKey: key,
    });
  });

  it("load takes all three values", async () => {
    bridge
      .on("get_app_settings", () => ({ theme: "light", defaultRowLimit: 1, queryTimeoutMs: 2 }))
      .on("get_ai_settings", () => ({ provider: "mock", baseUrl: "", model: "", hasApiKey: true }))
      .on("app_version", () => "0.1.0");
    await settingsStore.getState().load();
    expect(settingsStore.getState()).toMatchObject({
      appVersion: "0.1.0",
      appSettings: { theme: "light" },
      aiSettings: { hasApiKey: true },
    });
  });
});
