// The flat form state of a profile and its conversions, shared by the connection dialog and
// the automatic connect of a discovered service.
import type { ConnectionProfile, EngineKind, Environment, SslMode, SshAuthMethod } from "../../api/types";
import { newId } from "../../lib/id";

export interface ConnectionPrefill {
  engine: EngineKind;
  host: string;
  port: number;
  sshTunnel: { host: string; port: number; username: string | null; auth: SshAuthMethod } | null;
  postgresPeerAuth: string | null;
  mysqlPeerAuth: string | null;
}

export interface ConnectionDraft {
  id: string;
  name: string;
  engine: EngineKind;
  environment: Environment;
  color: string;
  readOnly: boolean;
  aiEnabled: boolean;
  createdAt: string;
  host: string;
  port: string;
  username: string;
  database: string;
  sslMode: SslMode;
  password: string;
  sqlitePath: string;
  redisUrl: string;
  redisUsername: string;
  mongoUri: string;
  chUrl: string;
  chUsername: string;
  chDatabase: string;
  sshEnabled: boolean;
  sshHost: string;
  sshPort: string;
  sshUsername: string;
  sshAuthKind: SshAuthMethod["kind"];
  sshKeyPath: string;
  sshPassphrase: string;
  sshSavedHostId: string | null;
  pgPeerAuth: boolean;
  pgSocketPath: string;
  pgElevate: boolean;
  pgOsUser: string;
  mysqlPeerAuth: boolean;
  mysqlSocketPath: string;
  mysqlElevate: boolean;
  mysqlOsUser: string;
}

export function newConnectionDraft(now: Date = new Date()): ConnectionDraft {
  return {
    id: newId(),
    name: "",
    engine: "sqlite",
    environment: "local",
    color: "#6b7280",
    readOnly: false,
    aiEnabled: true,
    createdAt: now.toISOString(),
    host: "localhost",
    port: "5432",
    username: "",
    database: "",
    sslMode: "prefer",
    password: "",
    sqlitePath: "",
    redisUrl: "redis://127.0.0.1:6379/0",
    redisUsername: "",
    mongoUri: "mongodb://127.0.0.1:27017",
    chUrl: "http://127.0.0.1:8123",
    chUsername: "default",
    chDatabase: "default",
    sshEnabled: false,
    sshHost: "",
    sshPort: "22",
    sshUsername: "",
    sshAuthKind: "auto",
    sshKeyPath: "",
    sshPassphrase: "",
    sshSavedHostId: null,
    pgPeerAuth: false,
    pgSocketPath: "",
    pgElevate: false,
    pgOsUser: "postgres",
    mysqlPeerAuth: false,
    mysqlSocketPath: "",
    mysqlElevate: false,
    mysqlOsUser: "root",
  };
}

export function prefillToDraft(prefill: ConnectionPrefill, now: Date = new Date()): ConnectionDraft {
  const d = newConnectionDraft(now);
  d.engine = prefill.engine;
  d.host = prefill.host;
  d.port = String(prefill.port);
  const hostPort = `${prefill.host}:${prefill.port}`;
  if (prefill.engine === "redis") d.redisUrl = `redis://${hostPort}`;
  if (prefill.engine === "clickhouse") d.chUrl = `http://${hostPort}`;
  if (prefill.engine === "mongodb") d.mongoUri = `mongodb://${hostPort}`;
  const tunnel = prefill.sshTunnel;
  if (tunnel) {
    d.sshEnabled = true;
    d.sshHost = tunnel.host;
    d.sshPort = String(tunnel.port);
    d.sshUsername = tunnel.username ?? "";
    d.sshAuthKind = tunnel.auth.kind;
    if (tunnel.auth.kind === "private_key") d.sshKeyPath = tunnel.auth.path;
  }
  if (prefill.postgresPeerAuth !== null) {
    d.pgPeerAuth = true;
    d.pgElevate = true;
    d.pgOsUser = prefill.postgresPeerAuth;
    d.username = prefill.postgresPeerAuth;
  }
  if (prefill.mysqlPeerAuth !== null) {
    d.mysqlPeerAuth = true;
    d.mysqlElevate = true;
    d.mysqlOsUser = prefill.mysqlPeerAuth;
    d.username = prefill.mysqlPeerAuth;
  }
  return d;
}

const portNumber = (text: string): number => {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) ? 0 : n;
};

export function defaultSocketPath(engine: "postgres" | "mysql", portText: string): string {
  return engine === "postgres"
    ? `/var/run/postgresql/.s.PGSQL.${portText === "" ? "5432" : portText}`
    : "/var/run/mysqld/mysqld.sock";
}

export function draftToProfile(d: ConnectionDraft, now: Date = new Date()): ConnectionProfile {
  let target: ConnectionProfile["target"];
  switch (d.engine) {
    case "postgres":
    case "mysql": {
      const pg = d.engine === "postgres";
      const peerOn = pg ? d.pgPeerAuth : d.mysqlPeerAuth;
      const socket = pg ? d.pgSocketPath : d.mysqlSocketPath;
      const elevate = pg ? d.pgElevate : d.mysqlElevate;
      const osUser = pg ? d.pgOsUser : d.mysqlOsUser;
      target = {
        engine: d.engine,
        host: d.host,
        port: portNumber(d.port),
        username: d.username,
        database: d.database === "" ? null : d.database,
        sslMode: d.sslMode,
        peerAuth: peerOn
          ? {
              socketPath: socket === "" ? defaultSocketPath(d.engine, d.port) : socket,
              osUser: elevate ? (osUser === "" ? (pg ? "postgres" : "root") : osUser) : null,
            }
          : null,
      };
      break;
    }
    case "sqlite":
      target = { engine: "sqlite", path: d.sqlitePath };
      break;
    case "redis":
      target = { engine: "redis", url: d.redisUrl, username: d.redisUsername === "" ? null : d.redisUsername };
      break;
    case "mongodb":
      target = { engine: "mongodb", uri: d.mongoUri };
      break;
    case "clickhouse":
      target = { engine: "clickhouse", url: d.chUrl, username: d.chUsername, database: d.chDatabase };
      break;
  }
  const auth: SshAuthMethod =
    d.sshAuthKind === "private_key" ? { kind: "private_key", path: d.sshKeyPath } : { kind: d.sshAuthKind };
  return {
    id: d.id,
    name: d.name,
    environment: d.environment,
    color: d.color,
    readOnly: d.readOnly,
    aiEnabled: d.aiEnabled,
    target,
    sshTunnel: d.sshEnabled
      ? {
          enabled: true,
          host: d.sshHost,
          port: portNumber(d.sshPort),
          username: d.sshUsername === "" ? null : d.sshUsername,
          auth,
          savedHostId: d.sshSavedHostId,
        }
      : null,
    createdAt: d.createdAt,
    updatedAt: now.toISOString(),
  };
}
