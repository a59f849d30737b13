// The SSH host form's state and the host it stands for.
import type { SshAuthMethod, SshHost } from "../../api/types";
import { newId } from "../../lib/id";
import { parsePortText } from "../../lib/port";

export interface SshHostFormState {
  id: string;
  name: string;
  host: string;
  port: string;
  username: string;
  authKind: SshAuthMethod["kind"];
  keyPath: string;
  // Stored secrets are never loaded; an empty field keeps the stored one.
  secret: string;
}

export function hostToForm(host: SshHost | null): SshHostFormState {
  if (!host)
    return {
      id: newId(),
      name: "",
      host: "",
      port: "22",
      username: "",
      authKind: "auto",
      keyPath: "",
      secret: "",
    };
  return {
    id: host.id,
    name: host.name,
    host: host.host,
    port: String(host.port),
    username: host.username ?? "",
    authKind: host.auth.kind,
    keyPath: host.auth.kind === "private_key" ? host.auth.path : "",
    secret: "",
  };
}

export function sshAuth(kind: SshAuthMethod["kind"], keyPath: string): SshAuthMethod {
  return kind === "private_key" ? { kind, path: keyPath } : { kind };
}

export function formToHost(
  form: SshHostFormState,
  edited: SshHost | null,
  now: Date = new Date(),
): SshHost {
  const stamp = now.toISOString();
  return {
    id: form.id,
    name: form.name,
    host: form.host,
    port: parsePortText(form.port) ?? 0,
    username: form.username === "" ? null : form.username,
    auth: sshAuth(form.authKind, form.keyPath),
    createdAt: edited?.createdAt ?? stamp,
    updatedAt: stamp,
  };
}

export function formSecret(form: SshHostFormState): string | null {
  return form.secret === "" ? null : form.secret;
}

export function hostSummary(host: SshHost): string {
  return `${host.username ? `${host.username}@` : ""}${host.host}:${host.port}`;
}
