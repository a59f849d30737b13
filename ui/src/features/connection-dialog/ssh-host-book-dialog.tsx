import { Pencil, Plus, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { toAppError } from "../../api/client";
import { sshHostsApi } from "../../api/commands";
import type { ConnectionDiagnostics, SshHost } from "../../api/types";
import { ConfirmDialog } from "../../components/confirm-dialog";
import { ListingError } from "../../components/listing-error";
import { Button } from "../../components/ui/button";
import {
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  ModalDialog,
} from "../../components/ui/dialog";
import { Field } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { Spinner } from "../../components/ui/spinner";
import { sshHostStore } from "../../stores/ssh-host-store";
import { toast } from "../../stores/toast-store";
import {
  ChoiceSelect,
  ProblemList,
  SecretInput,
  SSH_AUTH_OPTIONS,
  TestResultBox,
} from "../../components/form-parts";
import {
  formSecret,
  formToHost,
  hostSummary,
  hostToForm,
  type SshHostFormState,
} from "./host-form";

// The list and the form live inside the dialog's content, so a close forgets any typed secret.
export function SshHostBookDialog(props: { open: boolean; onOpenChange: (open: boolean) => void }) {
  return (
    <ModalDialog
      open={props.open}
      onOpenChange={props.onOpenChange}
      size="lg"
      className="flex max-h-[85vh] flex-col"
    >
      {props.open ? <HostBook onClose={() => props.onOpenChange(false)} /> : null}
    </ModalDialog>
  );
}

function HostBook(props: { onClose: () => void }) {
  const hosts = useStore(sshHostStore, (s) => s.hosts);
  const loadError = useStore(sshHostStore, (s) => s.error);
  // undefined: the list; null: the form for a new host; a host: the form for that host.
  const [editing, setEditing] = useState<SshHost | null | undefined>(undefined);
  const [deleting, setDeleting] = useState<SshHost | null>(null);

  useEffect(() => {
    void sshHostStore.getState().load();
  }, []);

  if (editing !== undefined) {
    return (
      <SshHostForm key={editing?.id ?? "new"} host={editing} onDone={() => setEditing(undefined)} />
    );
  }

  const remove = async (host: SshHost) => {
    setDeleting(null);
    try {
      await sshHostStore.getState().remove(host.id);
      toast.info("SSH host deleted", host.name);
    } catch (e) {
      toast.danger("Could not delete SSH host", toAppError(e).message);
    }
  };

  return (
    <>
      <DialogHeader>
        <DialogTitle>SSH hosts</DialogTitle>
        <DialogDescription>
          Saved once, reused by any connection — editing a host (or its stored password/passphrase)
          here updates every connection that uses it, with nothing to retype.
        </DialogDescription>
      </DialogHeader>
      <div className="min-h-0 overflow-y-auto px-5 py-4">
        {loadError && <ListingError error={loadError} testId="ssh-hosts-error" />}
        {hosts.length === 0 ? (
          !loadError && (
            <p className="py-6 text-center text-xs text-muted-foreground">
              No saved SSH hosts yet.
            </p>
          )
        ) : (
          <ul className="flex flex-col divide-y divide-border-subtle">
            {hosts.map((h) => (
              <li key={h.id} data-testid="ssh-host-row" className="flex items-center gap-2 py-2">
                <div className="flex min-w-0 flex-1 flex-col">
                  <span className="truncate text-sm">{h.name}</span>
                  <span className="truncate font-mono text-2xs text-muted-foreground">
                    {hostSummary(h)}
                  </span>
                </div>
                <Button
                  variant="ghost"
                  size="icon"
                  aria-label={`Edit ${h.name}`}
                  onClick={() => setEditing(h)}
                >
                  <Pencil size={14} aria-hidden />
                </Button>
                <Button
                  variant="ghost"
                  size="icon"
                  className="text-danger"
                  aria-label={`Delete ${h.name}`}
                  onClick={() => setDeleting(h)}
                >
                  <Trash2 size={14} aria-hidden />
                </Button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <DialogFooter>
        <Button variant="outline" className="mr-auto" onClick={() => setEditing(null)}>
          <Plus size={14} aria-hidden />
          Add SSH host
        </Button>
        <Button variant="secondary" onClick={props.onClose}>
          Close
        </Button>
      </DialogFooter>
      <ConfirmDialog
        open={deleting !== null}
        message={
          <>
            Delete SSH host &quot;{deleting?.name}&quot;? Connections using it will need a password
            again.
          </>
        }
        onCancel={() => setDeleting(null)}
        onConfirm={() => deleting && void remove(deleting)}
      />
    </>
  );
}

export function SshHostForm(props: { host: SshHost | null; onDone: () => void }) {
  const existing = props.host !== null;
  const [form, setForm] = useState<SshHostFormState>(() => hostToForm(props.host));
  const [problems, setProblems] = useState<string[]>([]);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionDiagnostics | null>(null);
  const [saving, setSaving] = useState(false);
  const edit = (patch: Partial<SshHostFormState>) => setForm((f) => ({ ...f, ...patch }));

  const runTest = async () => {
    setResult(null);
    setTesting(true);
    try {
      setResult(await sshHostsApi.test(formToHost(form, props.host), formSecret(form)));
    } catch (e) {
      setResult({
        success: false,
        message: toAppError(e).message || "Test failed.",
        latencyMs: null,
        serverVersion: null,
      });
    } finally {
      setTesting(false);
    }
  };

  const save = async () => {
    const host = formToHost(form, props.host);
    setSaving(true);
    try {
      const found = await sshHostsApi.validate(host);
      if (found.length > 0) {
        setProblems(found);
        return;
      }
      setProblems([]);
      await sshHostStore.getState().save(host, formSecret(form));
      toast.success(existing ? "SSH host updated" : "SSH host added", host.name);
      props.onDone();
    } catch (e) {
      setProblems([toAppError(e).message || "Could not save SSH host."]);
    } finally {
      setSaving(false);
    }
  };

  return (
    <>
      <DialogHeader>
        <DialogTitle>{existing ? "Edit SSH host" : "Add SSH host"}</DialogTitle>
        <DialogDescription>
          The stored password/passphrase is shared by every connection using this host.
        </DialogDescription>
      </DialogHeader>
      <div
        className="flex min-h-0 flex-col gap-3 overflow-y-auto px-5 py-4"
        data-testid="ssh-host-form"
      >
        <Field label="Name" hint={'A label to recognize this host by, e.g. "Prod bastion".'}>
          <Input
            placeholder="Prod bastion"
            value={form.name}
            onChange={(e) => edit({ name: e.target.value })}
          />
        </Field>
        <div className="grid grid-cols-[1fr_7rem] gap-3">
          <Field label="Host">
            <Input value={form.host} onChange={(e) => edit({ host: e.target.value })} />
          </Field>
          <Field label="Port">
            <Input
              inputMode="numeric"
              value={form.port}
              onChange={(e) => edit({ port: e.target.value })}
            />
          </Field>
        </div>
        <Field label="Username" hint="Leave blank to use your local OS username.">
          <Input value={form.username} onChange={(e) => edit({ username: e.target.value })} />
        </Field>
        <Field label="Authentication">
          <ChoiceSelect<SshHostFormState["authKind"]>
            value={form.authKind}
            options={SSH_AUTH_OPTIONS}
            onValueChange={(authKind) => edit({ authKind })}
          />
        </Field>
        {form.authKind === "password" ? (
          <Field
            label="Password"
            hint={existing ? "Leave blank to keep the saved password." : undefined}
          >
            <SecretInput value={form.secret} onChange={(secret) => edit({ secret })} />
          </Field>
        ) : null}
        {form.authKind === "private_key" ? (
          <>
            <Field label="Private key path">
              <Input
                className="font-mono"
                placeholder="/Users/you/.ssh/id_ed25519"
                value={form.keyPath}
                onChange={(e) => edit({ keyPath: e.target.value })}
              />
            </Field>
            <Field
              label="Key passphrase"
              hint={
                existing
                  ? "Leave blank to keep the saved passphrase."
                  : "Leave blank if the key isn't encrypted."
              }
            >
              <SecretInput value={form.secret} onChange={(secret) => edit({ secret })} />
            </Field>
          </>
        ) : null}
        <ProblemList problems={problems} />
        <TestResultBox result={result} />
      </div>
      <DialogFooter>
        <Button variant="secondary" className="mr-auto" onClick={props.onDone}>
          Back
        </Button>
        <Button variant="outline" disabled={testing} onClick={() => void runTest()}>
          {testing ? <Spinner size={14} className="text-current" label="Testing" /> : null}
          Test
        </Button>
        <Button
          variant="primary"
          disabled={saving || form.name.trim() === ""}
          onClick={() => void save()}
        >
          {saving ? <Spinner size={14} className="text-current" label="Saving" /> : null}
          {existing ? "Save changes" : "Add host"}
        </Button>
      </DialogFooter>
    </>
  );
}
