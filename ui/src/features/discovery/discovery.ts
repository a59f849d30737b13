// The discovery form's rules: what is probed, how the SSH login is sent and what a found
// service hands over to the connection dialog.
import type { DiscoveredService, DiscoverySshTarget, SshHost } from "../../api/types";
import { newId } from "../../lib/id";
import { parsePortText } from "../../lib/port";
import type { ConnectionPrefill } from "../../lib/connection-draft";

export interface DiscoveryInputs {
  dbHost: string;
  sshEnabled: boolean;
  sshHost: string;
  sshPort: string;
  sshUsername: string;
  sshAuthKind: "auto" | "password";
  sshPassword: string;
}

export const INITIAL_DISCOVERY_INPUTS: DiscoveryInputs = {
  dbHost: "",
  sshEnabled: true,
  sshHost: "",
  sshPort: "22",
  sshUsername: "",
  sshAuthKind: "auto",
  sshPassword: "",
};

// The loopback address as the SSH server sees it: the server itself.
export const SSH_SERVER_ITSELF = "127.0.0.1";

// The host named in the user's messages: the database host, else the SSH host.
export function discoveryTarget(i: DiscoveryInputs): string {
  return i.dbHost.trim() || i.sshHost.trim();
}

// The host the probes connect to. Through SSH with no database host they go to the SSH
// server's own loopback, where default installs of the servers listen.
export function probeHost(i: DiscoveryInputs): string {
  const db = i.dbHost.trim();
  if (i.sshEnabled && db === "") return i.sshHost.trim() === "" ? "" : SSH_SERVER_ITSELF;
  return db;
}

export function canScan(i: DiscoveryInputs): boolean {
  return i.sshEnabled ? i.sshHost.trim() !== "" : i.dbHost.trim() !== "";
}

const sshPortNumber = (text: string): number => {
  const n = parsePortText(text);
  return n === null || n === 0 ? 22 : n;
};

export function sshTarget(i: DiscoveryInputs): DiscoverySshTarget | null {
  if (!i.sshEnabled) return null;
  const username = i.sshUsername.trim();
  return {
    host: i.sshHost.trim(),
    port: sshPortNumber(i.sshPort),
    username: username === "" ? null : username,
    auth: { kind: i.sshAuthKind },
  };
}

export function sshSecret(i: DiscoveryInputs): string | null {
  return i.sshEnabled && i.sshAuthKind === "password" && i.sshPassword !== ""
    ? i.sshPassword
    : null;
}

export function servicePrefill(i: DiscoveryInputs, service: DiscoveredService): ConnectionPrefill {
  const ssh = sshTarget(i);
  const onSshServer = i.sshEnabled && i.dbHost.trim() === "";
  return {
    engine: service.engine,
    port: service.port,
    host: probeHost(i),
    sshTunnel: ssh
      ? { host: ssh.host, port: ssh.port, username: ssh.username, auth: ssh.auth }
      : null,
    postgresPeerAuth: onSshServer && service.engine === "postgres" ? "postgres" : null,
    mysqlPeerAuth: onSshServer && service.engine === "mysql" ? "root" : null,
  };
}

export function hostFromDiscovery(
  i: DiscoveryInputs,
  name: string,
  now: Date = new Date(),
): SshHost {
  const ssh = sshTarget({ ...i, sshEnabled: true })!;
  const stamp = now.toISOString();
  return {
    id: newId(),
    name: name.trim(),
    host: ssh.host,
    port: ssh.port,
    username: ssh.username,
    auth: ssh.auth,
    createdAt: stamp,
    updatedAt: stamp,
  };
}

export function hostSecretFromDiscovery(i: DiscoveryInputs): string | null {
  return i.sshAuthKind === "password" && i.sshPassword !== "" ? i.sshPassword : null;
}

export function unconfirmedDetail(service: DiscoveredService): string {
  return service.confirmed
    ? service.detail
    : `${service.detail} — only the port was open, not protocol-confirmed`;
}
