import { beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../api/test-transport";
import type { ConnectionProfile } from "../api/types";
import { connectionStore } from "../stores/connection-store";
import type { ConnectionPrefill } from "../lib/connection-draft";
import {
  autoConnectDiscovered,
  autoConnectEligible,
  recentProfiles,
  schemaNote,
} from "./frame-logic";

const prefill = (p: Partial<ConnectionPrefill>): ConnectionPrefill => ({
  engine: "redis",
  host: "127.0.0.1",
  port: 6379,
  sshTunnel: null,
  postgresPeerAuth: null,
  mysqlPeerAuth: null,
  ...p,
});

describe("recent connections", () => {
  it("seven profiles give the six updated last, newest first", () => {
    const profiles = [3, 7, 1, 5, 2, 6, 4].map(
      (day) =>
        ({
          id: `p${day}`,
          name: `p${day}`,
          updatedAt: `2026-01-0${day}T00:00:00Z`,
        }) as ConnectionProfile,
    );
    expect(recentProfiles(profiles).map((p) => p.id)).toEqual(["p7", "p6", "p5", "p4", "p3", "p2"]);
    expect(recentProfiles([])).toEqual([]);
  });
});

describe("schema note", () => {
  it.each([
    [false, false, "Select or create a connection to browse its schema."],
    [true, true, "Connecting…"],
    [true, false, "Not connected — click the connection to connect."],
  ])("profile %s, connecting %s", (exists, connecting, text) =>
    expect(schemaNote(exists, connecting)).toBe(text),
  );
});

describe("auto-connect of a discovered service", () => {
  it.each<[string, Partial<ConnectionPrefill>, boolean]>([
    ["redis", { engine: "redis" }, true],
    ["postgres with peer auth", { engine: "postgres", postgresPeerAuth: "postgres" }, true],
    ["postgres without peer auth", { engine: "postgres" }, false],
    [
      "postgres with only the mysql peer user",
      { engine: "postgres", mysqlPeerAuth: "root" },
      false,
    ],
    ["mysql with peer auth", { engine: "mysql", mysqlPeerAuth: "root" }, true],
    ["mysql without peer auth", { engine: "mysql" }, false],
    [
      "redis through a password SSH login",
      {
        engine: "redis",
        sshTunnel: { host: "b", port: 22, username: null, auth: { kind: "password" } },
      },
      false,
    ],
    [
      "postgres peer through a password SSH login",
      {
        engine: "postgres",
        postgresPeerAuth: "postgres",
        sshTunnel: { host: "b", port: 22, username: null, auth: { kind: "password" } },
      },
      false,
    ],
    [
      "postgres peer through an automatic SSH login",
      {
        engine: "postgres",
        postgresPeerAuth: "postgres",
        sshTunnel: { host: "b", port: 22, username: null, auth: { kind: "auto" } },
      },
      true,
    ],
    ["mongodb", { engine: "mongodb" }, false],
    ["clickhouse", { engine: "clickhouse" }, false],
    ["sqlite", { engine: "sqlite" }, false],
  ])("eligible: %s", (_name, p, expected) =>
    expect(autoConnectEligible(prefill(p))).toBe(expected),
  );

  const initial = connectionStore.getState();
  beforeEach(() => connectionStore.setState(initial, true));

  it("an ineligible service fails without a reason and calls nothing", async () => {
    const bridge = new FakeBridge();
    expect(await autoConnectDiscovered(prefill({ engine: "mongodb" }))).toEqual({
      ok: false,
      reason: null,
    });
    expect(bridge.calls).toEqual([]);
  });

  it("a passing redis service is tested, saved, connected and made active under its label", async () => {
    const bridge = new FakeBridge()
      .on("test_connection", () => ({
        success: true,
        message: "ok",
        latencyMs: 1,
        serverVersion: null,
      }))
      .on("save_connection", (a) => a.profile)
      .on("connect_connection", () => ({ success: true }));
    const outcome = await autoConnectDiscovered(prefill({ host: "10.0.0.5", port: 6380 }));
    expect(outcome.ok).toBe(true);
    const saved = (outcome as { profile: ConnectionProfile }).profile;
    expect(saved.name).toBe("Redis / Valkey @ 10.0.0.5");
    expect(saved.target).toEqual({ engine: "redis", url: "redis://10.0.0.5:6380", username: null });
    expect(bridge.names()).toEqual(["test_connection", "save_connection", "connect_connection"]);
    expect(bridge.calls[0].args.secret).toBeNull();
    expect(connectionStore.getState()).toMatchObject({ activeConnectionId: saved.id });
    expect(connectionStore.getState().connectedIds.has(saved.id)).toBe(true);
  });

  it("a postgres peer service carries the socket and OS user", async () => {
    const bridge = new FakeBridge().on("test_connection", () => ({
      success: false,
      message: "peer authentication failed",
    }));
    expect(
      await autoConnectDiscovered(
        prefill({ engine: "postgres", port: 5433, postgresPeerAuth: "pg" }),
      ),
    ).toEqual({
      ok: false,
      reason: "peer authentication failed",
    });
    const target = (bridge.calls[0].args.profile as ConnectionProfile).target;
    expect(target).toMatchObject({
      engine: "postgres",
      port: 5433,
      username: "pg",
      peerAuth: { socketPath: "/var/run/postgresql/.s.PGSQL.5433", osUser: "pg" },
    });
  });

  it.each([
    [
      "an error's message is the reason",
      { code: "connection", message: "refused", hint: null },
      "refused",
    ],
    [
      "an error without a message",
      { code: "internal", message: "", hint: null },
      "Auto-connect failed.",
    ],
  ])("a failed connect keeps the saved profile: %s", async (_name, error, reason) => {
    new FakeBridge()
      .on("test_connection", () => ({ success: true, message: "ok" }))
      .on("save_connection", (a) => a.profile)
      .on("connect_connection", () => {
        throw error;
      });
    expect(await autoConnectDiscovered(prefill({}))).toEqual({ ok: false, reason });
    expect(connectionStore.getState().profiles).toHaveLength(1);
  });
});
