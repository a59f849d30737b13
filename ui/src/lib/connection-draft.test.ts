import { describe, expect, it } from "vitest";
import type {
  ConnectionProfile,
  ParsedConnectionString,
  SshAuthMethod,
  SshHost,
} from "../api/types";
import {
  applyEdit,
  connectionStringPatch,
  draftToProfile,
  engineChange,
  newConnectionDraft,
  peerSwitch,
  prefillToDraft,
  profileToDraft,
  savedHostChoice,
  secretInput,
  type ConnectionDraft,
  type ConnectionPrefill,
} from "./connection-draft";

const NOW = new Date("2026-03-01T10:00:00.000Z");
const draft = (patch: Partial<ConnectionDraft> = {}): ConnectionDraft => ({
  ...newConnectionDraft(NOW),
  ...patch,
});

describe("a new draft", () => {
  it("is a local SQLite draft with a fresh id and no secrets", () => {
    const d = newConnectionDraft(NOW);
    expect(d).toMatchObject({
      engine: "sqlite",
      environment: "local",
      color: "#6b7280",
      port: "5432",
      password: "",
      sshPassphrase: "",
      sshSavedHostId: null,
    });
    expect(d.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newConnectionDraft(NOW).id).not.toBe(d.id);
  });
});

describe("draftToProfile: targets", () => {
  it.each<[string, Partial<ConnectionDraft>, ConnectionProfile["target"]]>([
    [
      "postgres",
      { engine: "postgres", host: "db", port: "5433", username: "u", database: "app" },
      {
        engine: "postgres",
        host: "db",
        port: 5433,
        username: "u",
        database: "app",
        sslMode: "prefer",
        peerAuth: null,
      },
    ],
    [
      "postgres, empty port and database",
      { engine: "postgres", port: "", database: "" },
      {
        engine: "postgres",
        host: "localhost",
        port: 0,
        username: "",
        database: null,
        sslMode: "prefer",
        peerAuth: null,
      },
    ],
    [
      "mysql, port abc",
      { engine: "mysql", port: "abc", sslMode: "require" },
      {
        engine: "mysql",
        host: "localhost",
        port: 0,
        username: "",
        database: null,
        sslMode: "require",
        peerAuth: null,
      },
    ],
    [
      "mysql, port 70000 is not a port",
      { engine: "mysql", port: "70000" },
      {
        engine: "mysql",
        host: "localhost",
        port: 0,
        username: "",
        database: null,
        sslMode: "prefer",
        peerAuth: null,
      },
    ],
    [
      "mysql, port 5.5",
      { engine: "mysql", port: "5.5" },
      {
        engine: "mysql",
        host: "localhost",
        port: 0,
        username: "",
        database: null,
        sslMode: "prefer",
        peerAuth: null,
      },
    ],
    ["sqlite", { engine: "sqlite", sqlitePath: "/d/ü.db" }, { engine: "sqlite", path: "/d/ü.db" }],
    [
      "redis without user",
      { engine: "redis" },
      { engine: "redis", url: "redis://127.0.0.1:6379/0", username: null },
    ],
    [
      "redis with user",
      { engine: "redis", redisUsername: "acl" },
      { engine: "redis", url: "redis://127.0.0.1:6379/0", username: "acl" },
    ],
    ["mongodb", { engine: "mongodb" }, { engine: "mongodb", uri: "mongodb://127.0.0.1:27017" }],
    [
      "clickhouse",
      { engine: "clickhouse" },
      {
        engine: "clickhouse",
        url: "http://127.0.0.1:8123",
        username: "default",
        database: "default",
      },
    ],
  ])("%s", (_name, patch, target) =>
    expect(draftToProfile(draft(patch), NOW).target).toEqual(target),
  );

  it("keeps the name as typed and stamps updatedAt", () => {
    const p = draftToProfile(draft({ name: "  Prod 数据库 " }), NOW);
    expect(p).toMatchObject({
      name: "  Prod 数据库 ",
      updatedAt: NOW.toISOString(),
      createdAt: NOW.toISOString(),
      readOnly: false,
      aiEnabled: true,
    });
  });
});

describe("draftToProfile: peer authentication", () => {
  type Peer = { socketPath: string; osUser: string | null } | null;
  it.each<[string, Partial<ConnectionDraft>, Peer]>([
    ["postgres off", { engine: "postgres", pgSocketPath: "/x" }, null],
    [
      "postgres on, default socket of the port",
      { engine: "postgres", port: "5433", pgPeerAuth: true },
      { socketPath: "/var/run/postgresql/.s.PGSQL.5433", osUser: null },
    ],
    [
      "postgres on, empty port",
      { engine: "postgres", port: "", pgPeerAuth: true },
      { socketPath: "/var/run/postgresql/.s.PGSQL.5432", osUser: null },
    ],
    [
      "postgres on, own socket, elevate",
      {
        engine: "postgres",
        pgPeerAuth: true,
        pgSocketPath: "/tmp/s",
        pgElevate: true,
        pgOsUser: "pgadm",
      },
      { socketPath: "/tmp/s", osUser: "pgadm" },
    ],
    [
      "postgres elevate with an empty user",
      { engine: "postgres", pgPeerAuth: true, pgElevate: true, pgOsUser: "" },
      { socketPath: "/var/run/postgresql/.s.PGSQL.5432", osUser: "postgres" },
    ],
    [
      "mysql on",
      { engine: "mysql", mysqlPeerAuth: true },
      { socketPath: "/var/run/mysqld/mysqld.sock", osUser: null },
    ],
    [
      "mysql elevate, empty user",
      { engine: "mysql", mysqlPeerAuth: true, mysqlElevate: true, mysqlOsUser: "" },
      { socketPath: "/var/run/mysqld/mysqld.sock", osUser: "root" },
    ],
    ["mysql ignores the postgres switch", { engine: "mysql", pgPeerAuth: true }, null],
    [
      "on without a tunnel still goes into the target",
      { engine: "postgres", pgPeerAuth: true, sshEnabled: false },
      { socketPath: "/var/run/postgresql/.s.PGSQL.5432", osUser: null },
    ],
  ])("%s", (_name, patch, peer) => {
    const t = draftToProfile(draft(patch), NOW).target as { peerAuth: Peer };
    expect(t.peerAuth).toEqual(peer);
  });
});

describe("draftToProfile: tunnel", () => {
  it.each<[string, Partial<ConnectionDraft>, ConnectionProfile["sshTunnel"]]>([
    ["off", { sshHost: "b" }, null],
    [
      "auto",
      { sshEnabled: true, sshHost: "b", sshPort: "2222", sshKeyPath: "/k" },
      {
        enabled: true,
        host: "b",
        port: 2222,
        username: null,
        auth: { kind: "auto" },
        savedHostId: null,
      },
    ],
    [
      "password, user, saved host",
      {
        sshEnabled: true,
        sshHost: "b",
        sshUsername: "ops",
        sshAuthKind: "password",
        sshSavedHostId: "h1",
      },
      {
        enabled: true,
        host: "b",
        port: 22,
        username: "ops",
        auth: { kind: "password" },
        savedHostId: "h1",
      },
    ],
    [
      "private key, port abc",
      {
        sshEnabled: true,
        sshHost: "b",
        sshPort: "abc",
        sshAuthKind: "private_key",
        sshKeyPath: "/k/id",
      },
      {
        enabled: true,
        host: "b",
        port: 0,
        username: null,
        auth: { kind: "private_key", path: "/k/id" },
        savedHostId: null,
      },
    ],
  ])("%s", (_name, patch, tunnel) =>
    expect(draftToProfile(draft(patch), NOW).sshTunnel).toEqual(tunnel),
  );
});

describe("profileToDraft", () => {
  const base = draftToProfile(draft(), NOW);
  const profiles: Array<[string, ConnectionProfile]> = [
    [
      "postgres with peer auth and tunnel",
      {
        ...base,
        name: "Ωmega",
        environment: "production",
        color: "#dc2626",
        readOnly: true,
        aiEnabled: false,
        target: {
          engine: "postgres",
          host: "h".repeat(2000),
          port: 5433,
          username: "u",
          database: "db",
          sslMode: "require",
          peerAuth: { socketPath: "/s", osUser: "pg" },
        },
        sshTunnel: {
          enabled: true,
          host: "b",
          port: 2200,
          username: "ops",
          auth: { kind: "private_key", path: "/k" },
          savedHostId: "h1",
        },
      },
    ],
    [
      "mysql with same-user peer auth",
      {
        ...base,
        target: {
          engine: "mysql",
          host: "m",
          port: 3306,
          username: "r",
          database: null,
          sslMode: "disable",
          peerAuth: { socketPath: "/m.sock", osUser: null },
        },
      },
    ],
    [
      "mysql without peer auth",
      {
        ...base,
        target: {
          engine: "mysql",
          host: "m",
          port: 3307,
          username: "r",
          database: "x",
          sslMode: "prefer",
          peerAuth: null,
        },
      },
    ],
    ["sqlite", { ...base, target: { engine: "sqlite", path: "/tmp/a b.db" } }],
    [
      "redis with user",
      { ...base, target: { engine: "redis", url: "rediss://r:6380/2", username: "acl" } },
    ],
    [
      "redis without user, password tunnel",
      {
        ...base,
        target: { engine: "redis", url: "redis://r", username: null },
        sshTunnel: {
          enabled: true,
          host: "b",
          port: 22,
          username: null,
          auth: { kind: "password" },
          savedHostId: null,
        },
      },
    ],
    ["mongodb", { ...base, target: { engine: "mongodb", uri: "mongodb://m:27017/x" } }],
    [
      "clickhouse",
      {
        ...base,
        target: { engine: "clickhouse", url: "http://c:8123", username: "u", database: "d" },
      },
    ],
  ];
  it.each(profiles)("%s round-trips without secrets", (_name, profile) => {
    const d = profileToDraft(profile, NOW);
    expect(d.password).toBe("");
    expect(d.sshPassphrase).toBe("");
    expect(draftToProfile(d, NOW)).toEqual({ ...profile, updatedAt: NOW.toISOString() });
  });

  it("fills the OS user default when peer auth does not switch user", () => {
    const d = profileToDraft(profiles[1][1], NOW);
    expect(d).toMatchObject({
      mysqlPeerAuth: true,
      mysqlElevate: false,
      mysqlOsUser: "root",
      mysqlSocketPath: "/m.sock",
    });
  });

  it("a disabled stored tunnel stays off", () => {
    const d = profileToDraft(
      {
        ...base,
        sshTunnel: {
          enabled: false,
          host: "b",
          port: 22,
          username: null,
          auth: { kind: "auto" },
          savedHostId: null,
        },
      },
      NOW,
    );
    expect(d.sshEnabled).toBe(false);
    expect(draftToProfile(d, NOW).sshTunnel).toBeNull();
  });
});

describe("prefillToDraft", () => {
  const prefill = (p: Partial<ConnectionPrefill>): ConnectionPrefill => ({
    engine: "postgres",
    host: "10.0.0.5",
    port: 5432,
    sshTunnel: null,
    postgresPeerAuth: null,
    mysqlPeerAuth: null,
    ...p,
  });
  it.each<[string, Partial<ConnectionPrefill>, Partial<ConnectionDraft>]>([
    [
      "postgres",
      {},
      {
        engine: "postgres",
        host: "10.0.0.5",
        port: "5432",
        sshEnabled: false,
        pgPeerAuth: false,
        username: "",
      },
    ],
    ["mysql", { engine: "mysql", port: 3307 }, { engine: "mysql", port: "3307" }],
    ["redis", { engine: "redis", port: 6380 }, { redisUrl: "redis://10.0.0.5:6380" }],
    ["clickhouse", { engine: "clickhouse", port: 8123 }, { chUrl: "http://10.0.0.5:8123" }],
    ["mongodb", { engine: "mongodb", port: 27018 }, { mongoUri: "mongodb://10.0.0.5:27018" }],
    [
      "postgres peer through SSH",
      {
        host: "127.0.0.1",
        postgresPeerAuth: "postgres",
        sshTunnel: { host: "b", port: 2222, username: null, auth: { kind: "auto" } },
      },
      {
        sshEnabled: true,
        sshHost: "b",
        sshPort: "2222",
        sshUsername: "",
        sshAuthKind: "auto",
        pgPeerAuth: true,
        pgElevate: true,
        pgOsUser: "postgres",
        username: "postgres",
      },
    ],
    [
      "mysql peer through SSH",
      {
        engine: "mysql",
        mysqlPeerAuth: "root",
        sshTunnel: { host: "b", port: 22, username: "ops", auth: { kind: "password" } },
      },
      {
        sshUsername: "ops",
        sshAuthKind: "password",
        mysqlPeerAuth: true,
        mysqlElevate: true,
        mysqlOsUser: "root",
        username: "root",
        pgPeerAuth: false,
      },
    ],
  ])("%s", (_name, p, expected) => {
    const d = prefillToDraft(prefill(p), NOW);
    expect(d).toMatchObject(expected);
    expect(d).toMatchObject({
      name: "",
      environment: "local",
      color: "#6b7280",
      readOnly: false,
      password: "",
      sshPassphrase: "",
    });
  });
});

describe("secret input", () => {
  it.each<[string, Partial<ConnectionDraft>, ReturnType<typeof secretInput>]>([
    ["none", {}, null],
    ["password", { password: "pw" }, { password: "pw" }],
    ["SSH only", { sshEnabled: true, sshPassphrase: "sp" }, { sshPassphrase: "sp" }],
    [
      "both",
      { sshEnabled: true, password: "pw", sshPassphrase: "sp" },
      { password: "pw", sshPassphrase: "sp" },
    ],
    ["tunnel off drops the SSH secret", { sshEnabled: false, sshPassphrase: "sp" }, null],
    [
      "tunnel off keeps the password",
      { sshEnabled: false, password: "pw", sshPassphrase: "sp" },
      { password: "pw" },
    ],
  ])("%s", (_name, patch, expected) => {
    const s = secretInput(draft(patch));
    expect(s).toEqual(expected);
    if (s) expect(Object.values(s)).not.toContain(undefined);
  });
});

describe("edits", () => {
  it.each<[string, string, string]>([
    ["mysql", "5432", "3306"],
    ["postgres", "3306", "5432"],
    ["redis", "3306", "3306"],
    ["sqlite", "1234", "1234"],
    ["clickhouse", "", ""],
  ])("engine %s from port %s gives %s", (engine, from, to) => {
    expect(engineChange(draft({ port: from }), engine as ConnectionDraft["engine"])).toEqual({
      engine,
      port: to,
    });
  });

  const host: SshHost = {
    id: "h1",
    name: "bastion",
    host: "b.example",
    port: 2222,
    username: null,
    auth: { kind: "private_key", path: "/k" },
    createdAt: "",
    updatedAt: "",
  };
  it("choosing a saved host copies it and clears the typed secret", () => {
    const d = applyEdit(draft({ sshEnabled: true, sshPassphrase: "typed" }), savedHostChoice(host));
    expect(d).toMatchObject({
      sshHost: "b.example",
      sshPort: "2222",
      sshUsername: "",
      sshAuthKind: "private_key",
      sshKeyPath: "/k",
      sshPassphrase: "",
      sshSavedHostId: "h1",
    });
    const auto = applyEdit(
      d,
      savedHostChoice({
        ...host,
        id: "h2",
        auth: { kind: "auto" } as SshAuthMethod,
        username: "ops",
      }),
    );
    expect(auto).toMatchObject({ sshKeyPath: "", sshUsername: "ops", sshSavedHostId: "h2" });
  });

  it.each<[keyof ConnectionDraft, string, string | null]>([
    ["sshHost", "x", null],
    ["sshPort", "23", null],
    ["sshUsername", "x", null],
    ["sshAuthKind", "password", null],
    ["sshKeyPath", "/x", null],
    ["sshPassphrase", "typed", "h1"],
    ["name", "renamed", "h1"],
  ])("editing %s leaves the saved host id %s", (field, value, id) => {
    const d = applyEdit(draft({ sshSavedHostId: "h1" }), { [field]: value });
    expect(d.sshSavedHostId).toBe(id);
  });

  it.each<["postgres" | "mysql", Partial<ConnectionDraft>, boolean, Partial<ConnectionDraft>]>([
    [
      "postgres",
      { port: "5433" },
      true,
      { pgPeerAuth: true, pgSocketPath: "/var/run/postgresql/.s.PGSQL.5433" },
    ],
    ["postgres", { pgSocketPath: "/own" }, true, { pgPeerAuth: true }],
    ["postgres", { pgPeerAuth: true, pgSocketPath: "/own" }, false, { pgPeerAuth: false }],
    ["mysql", {}, true, { mysqlPeerAuth: true, mysqlSocketPath: "/var/run/mysqld/mysqld.sock" }],
  ])("peer switch %s %j to %s", (engine, patch, on, expected) =>
    expect(peerSwitch(draft(patch), engine, on)).toEqual(expected),
  );
});

describe("connection-string patch", () => {
  const parsed = (p: Partial<ParsedConnectionString>): ParsedConnectionString => ({
    host: null,
    port: null,
    username: null,
    password: null,
    database: null,
    sslMode: null,
    ...p,
  });
  it.each<[string, Partial<ParsedConnectionString>, Partial<ConnectionDraft>, string]>([
    [
      "a full URI",
      { host: "h", port: 5433, username: "u", password: "p", database: "db", sslMode: "require" },
      { host: "h", port: "5433", username: "u", password: "p", database: "db", sslMode: "require" },
      "Filled in host, port, username, password, database, SSL mode.",
    ],
    [
      "flags without port",
      { host: "h", username: "u", database: "db" },
      { host: "h", username: "u", database: "db" },
      "Filled in host, username, database.",
    ],
    [
      "empty texts are not fields",
      { host: "", username: "", database: "d" },
      { database: "d" },
      "Filled in database.",
    ],
    ["port 0 is a field", { port: 0 }, { port: "0" }, "Filled in port."],
  ])("%s", (_name, p, patch, summary) =>
    expect(connectionStringPatch(parsed(p))).toEqual({ patch, summary }),
  );
});
