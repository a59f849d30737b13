// The flat form state of a profile and its conversions, shared by the connection dialog and
// the automatic connect of a discovered service.
import type {
  ConnectionProfile,
  ConnectionSecretInput,
  EngineKind,
  Environment,
  ParsedConnectionString,
  SshAuthMethod,
  SshHost,
  SslMode,
} from "../api/types";
import { newId } from "./id";
import { parsePortText } from "./port";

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

export const DEFAULT_PORTS: Partial<Record<EngineKind, string>> = {
  postgres: "5432",
  mysql: "3306",
};
export const DEFAULT_OS_USERS = { postgres: "postgres", mysql: "root" } as const;

// Secrets are never loaded: the password fields of an edited profile start empty.
export function profileToDraft(p: ConnectionProfile, now: Date = new Date()): ConnectionDraft {
  const d = newConnectionDraft(now);
  d.id = p.id;
  d.name = p.name;
  d.engine = p.target.engine;
  d.environment = p.environment;
  d.color = p.color;
  d.readOnly = p.readOnly;
  d.aiEnabled = p.aiEnabled;
  d.createdAt = p.createdAt;
  const t = p.target;
  switch (t.engine) {
    case "postgres":
    case "mysql": {
      d.host = t.host;
      d.port = String(t.port);
      d.username = t.username;
      d.database = t.database ?? "";
      d.sslMode = t.sslMode;
      const peer = t.peerAuth;
      const fields = {
        peerAuth: peer !== null,
        socketPath: peer?.socketPath ?? "",
        elevate: peer !== null && peer.osUser !== null,
        osUser: peer?.osUser ?? DEFAULT_OS_USERS[t.engine],
      };
      if (t.engine === "postgres") {
        [d.pgPeerAuth, d.pgSocketPath, d.pgElevate, d.pgOsUser] = [
          fields.peerAuth,
          fields.socketPath,
          fields.elevate,
          fields.osUser,
        ];
      } else {
        [d.mysqlPeerAuth, d.mysqlSocketPath, d.mysqlElevate, d.mysqlOsUser] = [
          fields.peerAuth,
          fields.socketPath,
          fields.elevate,
          fields.osUser,
        ];
      }
      break;
    }
    case "sqlite":
      d.sqlitePath = t.path;
      break;
    case "redis":
      d.redisUrl = t.url;
      d.redisUsername = t.username ?? "";
      break;
    case "mongodb":
      d.mongoUri = t.uri;
      break;
    case "clickhouse":
      d.chUrl = t.url;
      d.chUsername = t.username;
      d.chDatabase = t.database;
      break;
  }
  const tunnel = p.sshTunnel;
  if (tunnel) {
    d.sshEnabled = tunnel.enabled;
    d.sshHost = tunnel.host;
    d.sshPort = String(tunnel.port);
    d.sshUsername = tunnel.username ?? "";
    d.sshAuthKind = tunnel.auth.kind;
    if (tunnel.auth.kind === "private_key") d.sshKeyPath = tunnel.auth.path;
    d.sshSavedHostId = tunnel.savedHostId;
  }
  return d;
}

export function prefillToDraft(
  prefill: ConnectionPrefill,
  now: Date = new Date(),
): ConnectionDraft {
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

// Not a port (see parsePortText) travels as 0, which the back end's validation names.
const portNumber = (text: string): number => parsePortText(text) ?? 0;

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
      target = {
        engine: "redis",
        url: d.redisUrl,
        username: d.redisUsername === "" ? null : d.redisUsername,
      };
      break;
    case "mongodb":
      target = { engine: "mongodb", uri: d.mongoUri };
      break;
    case "clickhouse":
      target = {
        engine: "clickhouse",
        url: d.chUrl,
        username: d.chUsername,
        database: d.chDatabase,
      };
      break;
  }
  const auth: SshAuthMethod =
    d.sshAuthKind === "private_key"
      ? { kind: "private_key", path: d.sshKeyPath }
      : { kind: d.sshAuthKind };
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

// The secrets typed into the dialog, sent beside the profile; null when there are none, so the
// stored ones stay as they are.
export function secretInput(d: ConnectionDraft): ConnectionSecretInput | null {
  const out: ConnectionSecretInput = {};
  if (d.password !== "") out.password = d.password;
  if (d.sshEnabled && d.sshPassphrase !== "") out.sshPassphrase = d.sshPassphrase;
  return Object.keys(out).length === 0 ? null : out;
}

export type DraftPatch = Partial<ConnectionDraft>;

export function engineChange(d: ConnectionDraft, engine: EngineKind): DraftPatch {
  return { engine, port: DEFAULT_PORTS[engine] ?? d.port };
}

export function savedHostChoice(host: SshHost): DraftPatch {
  return {
    sshHost: host.host,
    sshPort: String(host.port),
    sshUsername: host.username ?? "",
    sshAuthKind: host.auth.kind,
    sshKeyPath: host.auth.kind === "private_key" ? host.auth.path : "",
    sshPassphrase: "",
    sshSavedHostId: host.id,
  };
}

// Editing what a saved host supplies means the draft no longer uses that host; the secret
// fields are the exception, since an empty one falls back to the host's stored secret.
const DETACHING_FIELDS: ReadonlySet<keyof ConnectionDraft> = new Set([
  "sshHost",
  "sshPort",
  "sshUsername",
  "sshAuthKind",
  "sshKeyPath",
]);

export function applyEdit(d: ConnectionDraft, patch: DraftPatch): ConnectionDraft {
  const detaches = Object.keys(patch).some((k) => DETACHING_FIELDS.has(k as keyof ConnectionDraft));
  return {
    ...d,
    ...patch,
    ...(detaches && !("sshSavedHostId" in patch) ? { sshSavedHostId: null } : {}),
  };
}

export function peerSwitch(
  d: ConnectionDraft,
  engine: "postgres" | "mysql",
  on: boolean,
): DraftPatch {
  if (engine === "postgres") {
    return {
      pgPeerAuth: on,
      ...(on && d.pgSocketPath === ""
        ? { pgSocketPath: defaultSocketPath("postgres", d.port) }
        : {}),
    };
  }
  return {
    mysqlPeerAuth: on,
    ...(on && d.mysqlSocketPath === ""
      ? { mysqlSocketPath: defaultSocketPath("mysql", d.port) }
      : {}),
  };
}

// The fields a pasted connection string fills, in order, with the sentence that names them.
export function connectionStringPatch(parsed: ParsedConnectionString): {
  patch: DraftPatch;
  summary: string;
} {
  const patch: DraftPatch = {};
  const names: string[] = [];
  if (parsed.host) {
    patch.host = parsed.host;
    names.push("host");
  }
  if (parsed.port !== null && parsed.port !== undefined) {
    patch.port = String(parsed.port);
    names.push("port");
  }
  if (parsed.username) {
    patch.username = parsed.username;
    names.push("username");
  }
  if (parsed.password) {
    patch.password = parsed.password;
    names.push("password");
  }
  if (parsed.database) {
    patch.database = parsed.database;
    names.push("database");
  }
  if (parsed.sslMode) {
    patch.sslMode = parsed.sslMode;
    names.push("SSL mode");
  }
  return { patch, summary: `Filled in ${names.join(", ")}.` };
}
