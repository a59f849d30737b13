import { Settings } from "lucide-react";
import { useState, type Dispatch, type SetStateAction } from "react";
import { useStore } from "zustand";
import type { SshAuthMethod } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Field } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { Separator } from "../../components/ui/separator";
import { SwitchRow } from "../../components/ui/switch";
import { sshHostStore } from "../../stores/ssh-host-store";
import { SshHostBookDialog } from "./ssh-host-book-dialog";
import {
  applyEdit,
  DEFAULT_OS_USERS,
  defaultSocketPath,
  peerSwitch,
  savedHostChoice,
  type ConnectionDraft,
  type DraftPatch,
} from "../../lib/connection-draft";
import { ChoiceSelect, Note, SecretInput, SSH_AUTH_OPTIONS } from "../../components/form-parts";

const MANUAL = "__manual__";
const MANAGE = "__manage__";

export function SshTunnelSection(props: {
  draft: ConnectionDraft;
  setDraft: Dispatch<SetStateAction<ConnectionDraft>>;
  edit: (patch: DraftPatch) => void;
}) {
  const { draft, edit } = props;
  const hosts = useStore(sshHostStore, (s) => s.hosts);
  const [bookOpen, setBookOpen] = useState(false);
  const sqlite = draft.engine === "sqlite";
  const chosen = hosts.find((h) => h.id === draft.sshSavedHostId);

  const chooseSaved = (value: string) => {
    if (value === MANAGE) {
      setBookOpen(true);
      return;
    }
    if (value === MANUAL) {
      edit({ sshSavedHostId: null });
      return;
    }
    const host = hosts.find((h) => h.id === value);
    if (host) props.setDraft((d) => applyEdit(d, savedHostChoice(host)));
  };

  return (
    <div className="flex flex-col gap-3">
      <SwitchRow
        label="SSH tunnel"
        hint={
          sqlite
            ? "Not available for SQLite — it's a local file, not a network service."
            : "Routes this connection through the SSH host below before reaching the database."
        }
        checked={draft.sshEnabled}
        disabled={sqlite}
        onCheckedChange={(sshEnabled) => edit({ sshEnabled })}
      />
      {draft.sshEnabled && draft.engine === "mongodb" ? (
        <Note>
          Only works for a single-host <code>mongodb://</code> URI — <code>mongodb+srv://</code> and
          multi-host replica-set lists can't be tunneled to one local port.
        </Note>
      ) : null}
      {draft.sshEnabled ? (
        <div
          className="flex flex-col gap-3 rounded-md border border-border p-3"
          data-testid="ssh-box"
        >
          {hosts.length > 0 ? (
            <Field
              label="Saved host"
              hint="Reuses that host's settings — and its stored password, if any."
            >
              <ChoiceSelect<string>
                value={chosen ? chosen.id : MANUAL}
                onValueChange={chooseSaved}
                options={[
                  { value: MANUAL, label: "Enter manually" },
                  ...hosts.map((h) => ({ value: h.id, label: h.name })),
                  {
                    value: MANAGE,
                    label: (
                      <span className="inline-flex items-center gap-1.5">
                        <Settings size={14} aria-hidden />
                        Manage SSH hosts...
                      </span>
                    ),
                  },
                ]}
              />
            </Field>
          ) : (
            <div>
              <Button variant="secondary" size="sm" onClick={() => setBookOpen(true)}>
                <Settings size={14} aria-hidden />
                Manage saved SSH hosts
              </Button>
            </div>
          )}
          <div className="grid grid-cols-[1fr_7rem] gap-3">
            <Field label="SSH host">
              <Input value={draft.sshHost} onChange={(e) => edit({ sshHost: e.target.value })} />
            </Field>
            <Field label="Port">
              <Input
                inputMode="numeric"
                value={draft.sshPort}
                onChange={(e) => edit({ sshPort: e.target.value })}
              />
            </Field>
          </div>
          <Field
            label="SSH username"
            hint="Leave blank to use your local OS username, like a bare `ssh host` does."
          >
            <Input
              value={draft.sshUsername}
              onChange={(e) => edit({ sshUsername: e.target.value })}
            />
          </Field>
          <Field label="Authentication">
            <ChoiceSelect<SshAuthMethod["kind"]>
              value={draft.sshAuthKind}
              options={SSH_AUTH_OPTIONS}
              onValueChange={(sshAuthKind) => edit({ sshAuthKind })}
            />
          </Field>
          {draft.sshAuthKind === "auto" ? (
            <Note>
              Tries your running SSH agent first, then the default key files in ~/.ssh (id_ed25519,
              id_ecdsa, id_rsa) — the same order a bare <code>ssh</code> falls back to.
            </Note>
          ) : null}
          {draft.sshAuthKind === "password" ? (
            <Field
              label="SSH password"
              hint={chosen ? "Leave blank to use the saved host's stored password." : undefined}
            >
              <SecretInput
                value={draft.sshPassphrase}
                onChange={(sshPassphrase) => edit({ sshPassphrase })}
              />
            </Field>
          ) : null}
          {draft.sshAuthKind === "private_key" ? (
            <>
              <Field label="Private key path">
                <Input
                  className="font-mono"
                  placeholder="/Users/you/.ssh/id_ed25519"
                  value={draft.sshKeyPath}
                  onChange={(e) => edit({ sshKeyPath: e.target.value })}
                />
              </Field>
              <Field
                label="Key passphrase"
                hint={
                  chosen
                    ? "Leave blank to use the saved host's stored passphrase."
                    : "Leave blank if the key isn't encrypted."
                }
              >
                <SecretInput
                  value={draft.sshPassphrase}
                  onChange={(sshPassphrase) => edit({ sshPassphrase })}
                />
              </Field>
            </>
          ) : null}
          {draft.engine === "postgres" || draft.engine === "mysql" ? (
            <PeerAuthBlock
              draft={draft}
              engine={draft.engine}
              setDraft={props.setDraft}
              edit={edit}
            />
          ) : null}
        </div>
      ) : null}
      <SshHostBookDialog open={bookOpen} onOpenChange={setBookOpen} />
    </div>
  );
}

const SAME_USER_NOTES = {
  postgres: [
    "Only passwordless if the SSH login itself is mapped in pg_hba.conf/pg_ident.conf — pick ",
    " for the common case of logging in as an admin account and switching to postgres.",
  ],
  mysql: [
    "Only passwordless if the SSH login's OS username exactly matches a MySQL/MariaDB account using the unix_socket/auth_socket plugin — pick ",
    " for the common case of logging in as an admin account and switching to root.",
  ],
} as const;

function PeerAuthBlock(props: {
  draft: ConnectionDraft;
  engine: "postgres" | "mysql";
  setDraft: Dispatch<SetStateAction<ConnectionDraft>>;
  edit: (patch: DraftPatch) => void;
}) {
  const { draft, engine, edit } = props;
  const pg = engine === "postgres";
  const on = pg ? draft.pgPeerAuth : draft.mysqlPeerAuth;
  const socketPath = pg ? draft.pgSocketPath : draft.mysqlSocketPath;
  const elevate = pg ? draft.pgElevate : draft.mysqlElevate;
  const osUser = pg ? draft.pgOsUser : draft.mysqlOsUser;
  const defaultUser = DEFAULT_OS_USERS[engine];
  const [before, after] = SAME_USER_NOTES[engine];
  return (
    <>
      <Separator />
      <SwitchRow
        label="Peer authentication via Unix socket"
        hint="Forwards to the server's Unix socket instead of TCP for real OS-level trust — passwordless, no database credential needed."
        checked={on}
        onCheckedChange={(checked) =>
          props.setDraft((d) => applyEdit(d, peerSwitch(d, engine, checked)))
        }
      />
      {on ? (
        <>
          <Field
            label="Unix socket path"
            hint="The default matches Debian/Ubuntu; adjust for other distros."
          >
            <Input
              className="font-mono"
              placeholder={defaultSocketPath(engine, draft.port)}
              value={socketPath}
              onChange={(e) =>
                edit(pg ? { pgSocketPath: e.target.value } : { mysqlSocketPath: e.target.value })
              }
            />
          </Field>
          <Field label="Connect as">
            <ChoiceSelect<"same" | "switch">
              value={elevate ? "switch" : "same"}
              options={[
                { value: "same", label: "This SSH login" },
                { value: "switch", label: "Another OS user (sudo/su)" },
              ]}
              onValueChange={(v) =>
                edit(pg ? { pgElevate: v === "switch" } : { mysqlElevate: v === "switch" })
              }
            />
          </Field>
          {elevate ? (
            <Field
              label="OS user"
              hint={`Switched to automatically — root uses su, everyone else uses non-interactive sudo. This is the su - ${defaultUser} step, done for you.`}
            >
              <Input
                className="font-mono"
                placeholder={defaultUser}
                value={osUser}
                onChange={(e) =>
                  edit(pg ? { pgOsUser: e.target.value } : { mysqlOsUser: e.target.value })
                }
              />
            </Field>
          ) : (
            <Note>
              {before}&quot;Another OS user&quot;{after}
            </Note>
          )}
        </>
      ) : null}
    </>
  );
}
