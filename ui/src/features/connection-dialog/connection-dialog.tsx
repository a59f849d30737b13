import { FolderOpen, Trash2, Wand2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { toAppError } from "../../api/client";
import { connectionsApi, openFileDialog } from "../../api/commands";
import type {
  ConnectionDiagnostics,
  ConnectionProfile,
  EngineKind,
  Environment,
  SslMode,
} from "../../api/types";
import { ConfirmDialog } from "../../components/confirm-dialog";
import { Button } from "../../components/ui/button";
import {
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  ModalDialog,
} from "../../components/ui/dialog";
import { Field } from "../../components/ui/field";
import { Input, Textarea } from "../../components/ui/input";
import { Separator } from "../../components/ui/separator";
import { Spinner } from "../../components/ui/spinner";
import { SwitchRow } from "../../components/ui/switch";
import { ENGINE_LABELS, ENGINE_ORDER, ENVIRONMENT_LABELS } from "../../lib/labels";
import { typingSettled } from "../../lib/typing-settled";
import { connectionStore } from "../../stores/connection-store";
import { sshHostStore } from "../../stores/ssh-host-store";
import { toast } from "../../stores/toast-store";
import {
  applyEdit,
  connectionStringPatch,
  draftToProfile,
  engineChange,
  newConnectionDraft,
  prefillToDraft,
  profileToDraft,
  secretInput,
  type ConnectionDraft,
  type ConnectionPrefill,
  type DraftPatch,
} from "../../lib/connection-draft";
import { ChoiceSelect, ProblemList, SecretInput, TestResultBox } from "../../components/form-parts";
import { SshTunnelSection } from "./ssh-tunnel-section";

export interface ConnectionDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  profile: ConnectionProfile | null;
  prefill: ConnectionPrefill | null;
}

export const SQLITE_DIALOG = {
  multiple: false,
  title: "Choose or create a SQLite database file",
  filters: [{ name: "SQLite database", extensions: ["db", "sqlite", "sqlite3"] }],
};

const ENGINE_OPTIONS = ENGINE_ORDER.map((e) => ({ value: e, label: ENGINE_LABELS[e] }));
const ENVIRONMENT_OPTIONS = (Object.keys(ENVIRONMENT_LABELS) as Environment[]).map((e) => ({
  value: e,
  label: ENVIRONMENT_LABELS[e],
}));
const SSL_OPTIONS: ReadonlyArray<{ value: SslMode; label: string }> = [
  { value: "disable", label: "Disable" },
  { value: "prefer", label: "Prefer" },
  { value: "require", label: "Require" },
];

// The form lives inside the dialog's content, which exists only while the dialog is open: a
// close discards the draft with every secret typed into it.
export function ConnectionDialog(props: ConnectionDialogProps) {
  return (
    <ModalDialog
      open={props.open}
      onOpenChange={props.onOpenChange}
      size="lg"
      className="flex max-h-[85vh] flex-col"
    >
      {props.open ? <ConnectionForm key={props.profile?.id ?? "new"} {...props} /> : null}
    </ModalDialog>
  );
}

function initialDraft(
  profile: ConnectionProfile | null,
  prefill: ConnectionPrefill | null,
): ConnectionDraft {
  if (profile) return profileToDraft(profile);
  if (prefill) return prefillToDraft(prefill);
  return newConnectionDraft();
}

function ConnectionForm({ onOpenChange, profile, prefill }: ConnectionDialogProps) {
  const editing = profile !== null;
  const [draft, setDraft] = useState(() => initialDraft(profile, prefill));
  const [problems, setProblems] = useState<string[]>([]);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionDiagnostics | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirmingDelete, setConfirmingDelete] = useState(false);

  // A change of the edited profile while open starts the form afresh.
  useEffect(() => {
    setDraft(initialDraft(profile, prefill));
    setProblems([]);
    setResult(null);
    void sshHostStore.getState().load();
  }, [profile, prefill]);

  const edit = (patch: DraftPatch) => setDraft((d) => applyEdit(d, patch));

  const chooseEnvironment = async (environment: Environment) => {
    edit({ environment });
    try {
      const defaults = await connectionsApi.environmentDefaults(environment);
      // An answer for an environment no longer chosen must not win over a later choice.
      setDraft((d) =>
        d.environment === environment
          ? { ...d, color: defaults.color, readOnly: defaults.readOnly }
          : d,
      );
    } catch {
      // The colour and flag simply stay as they were.
    }
  };

  const runTest = async () => {
    setResult(null);
    setTesting(true);
    try {
      setResult(await connectionsApi.test(draftToProfile(draft), secretInput(draft)));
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
    const candidate = draftToProfile(draft);
    setSaving(true);
    try {
      const found = await connectionsApi.validate(candidate);
      if (found.length > 0) {
        setProblems(found);
        return;
      }
      setProblems([]);
      await connectionStore.getState().save(candidate, secretInput(draft));
      toast.success(editing ? "Connection updated" : "Connection created", candidate.name);
      onOpenChange(false);
    } catch (e) {
      setProblems([toAppError(e).message || "Could not save connection."]);
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    setConfirmingDelete(false);
    if (!profile) return;
    try {
      await connectionStore.getState().remove(profile.id);
      toast.info("Connection deleted", profile.name);
      onOpenChange(false);
    } catch (e) {
      setProblems([toAppError(e).message || "Could not delete connection."]);
    }
  };

  return (
    <>
      <DialogHeader>
        <DialogTitle>{editing ? "Edit Connection" : "New Connection"}</DialogTitle>
        <DialogDescription>
          Credentials are stored only in your OS keychain — never written to a file on disk.
        </DialogDescription>
      </DialogHeader>
      <div
        className="flex min-h-0 flex-col gap-4 overflow-y-auto px-5 py-4"
        data-testid="connection-form"
      >
        <div className="grid grid-cols-2 gap-3">
          <Field label="Connection name">
            <Input
              placeholder="My database"
              value={draft.name}
              onChange={(e) => edit({ name: e.target.value })}
            />
          </Field>
          <Field label="Engine">
            <ChoiceSelect<EngineKind>
              value={draft.engine}
              disabled={editing}
              options={ENGINE_OPTIONS}
              onValueChange={(engine) => setDraft((d) => applyEdit(d, engineChange(d, engine)))}
            />
          </Field>
        </div>
        <div className="grid grid-cols-2 gap-3">
          <Field label="Environment">
            <ChoiceSelect<Environment>
              value={draft.environment}
              options={ENVIRONMENT_OPTIONS}
              onValueChange={(env) => void chooseEnvironment(env)}
            />
          </Field>
          <Field label="Color">
            <ColorPicker value={draft.color} onChange={(color) => edit({ color })} />
          </Field>
        </div>
        <Separator />
        <EngineFields draft={draft} edit={edit} editing={editing} />
        <Separator />
        <SwitchRow
          label="Read-only by default"
          hint="Blocks mutating statements on this connection entirely, until turned off here."
          checked={draft.readOnly}
          onCheckedChange={(readOnly) => edit({ readOnly })}
        />
        <SwitchRow
          label="Allow AI access"
          hint="Lets the AI panel use this connection's schema/query context when you ask it to."
          checked={draft.aiEnabled}
          onCheckedChange={(aiEnabled) => edit({ aiEnabled })}
        />
        <Separator />
        <SshTunnelSection draft={draft} setDraft={setDraft} edit={edit} />
        <ProblemList problems={problems} />
        <TestResultBox result={result} details />
      </div>
      <DialogFooter>
        {editing ? (
          <Button variant="danger" className="mr-auto" onClick={() => setConfirmingDelete(true)}>
            <Trash2 size={14} aria-hidden />
            Delete
          </Button>
        ) : null}
        <Button variant="outline" disabled={testing} onClick={() => void runTest()}>
          {testing ? <Spinner size={14} className="text-current" label="Testing" /> : null}
          Test Connection
        </Button>
        <Button
          variant="primary"
          disabled={saving || draft.name.trim() === ""}
          onClick={() => void save()}
        >
          {saving ? <Spinner size={14} className="text-current" label="Saving" /> : null}
          {editing ? "Save changes" : "Create connection"}
        </Button>
      </DialogFooter>
      {profile ? (
        <ConfirmDialog
          open={confirmingDelete}
          message={<>Delete connection &quot;{profile.name}&quot;? This cannot be undone.</>}
          onCancel={() => setConfirmingDelete(false)}
          onConfirm={() => void remove()}
        />
      ) : null}
    </>
  );
}

function ColorPicker(props: {
  id?: string;
  "aria-describedby"?: string;
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <div className="flex h-8 items-center gap-2">
      <input
        id={props.id}
        aria-describedby={props["aria-describedby"]}
        type="color"
        className="h-8 w-10 cursor-pointer rounded-md border border-border bg-surface p-0.5"
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
      />
      <span className="font-mono text-xs text-muted-foreground" data-testid="color-value">
        {props.value}
      </span>
    </div>
  );
}

const PASSWORD_KEPT = "Leave blank to keep the saved password.";

function EngineFields({
  draft,
  edit,
  editing,
}: {
  draft: ConnectionDraft;
  edit: (p: DraftPatch) => void;
  editing: boolean;
}) {
  const passwordHint = editing && draft.password === "" ? PASSWORD_KEPT : undefined;
  const password = (hint = passwordHint, disabled = false) => (
    <Field label="Password" hint={hint}>
      <SecretInput
        value={draft.password}
        disabled={disabled}
        onChange={(password) => edit({ password })}
      />
    </Field>
  );
  switch (draft.engine) {
    case "postgres":
    case "mysql": {
      const peer = draft.engine === "postgres" ? draft.pgPeerAuth : draft.mysqlPeerAuth;
      return (
        <>
          <ConnectionStringPaste key={draft.engine} engine={draft.engine} edit={edit} />
          <Separator />
          <div className="grid grid-cols-[1fr_7rem] gap-3">
            <Field label="Host">
              <Input
                placeholder="localhost"
                value={draft.host}
                onChange={(e) => edit({ host: e.target.value })}
              />
            </Field>
            <Field label="Port">
              <Input
                inputMode="numeric"
                value={draft.port}
                onChange={(e) => edit({ port: e.target.value })}
              />
            </Field>
          </div>
          <div className="grid grid-cols-2 gap-3">
            <Field
              label="Username"
              hint={
                peer ? "Typically matches the OS user below, under peer authentication." : undefined
              }
            >
              <Input value={draft.username} onChange={(e) => edit({ username: e.target.value })} />
            </Field>
            {password(
              peer
                ? "Not used — peer authentication below skips the database password entirely."
                : passwordHint,
              peer,
            )}
          </div>
          <div className="grid grid-cols-2 gap-3">
            <Field
              label="Database"
              hint={
                draft.engine === "mysql"
                  ? "Optional — only sets the default for unqualified table names in the query editor. The explorer always shows every database on the server."
                  : "Leave blank to browse every database on the server instead of connecting to one."
              }
            >
              <Input value={draft.database} onChange={(e) => edit({ database: e.target.value })} />
            </Field>
            <Field label="SSL / TLS">
              <ChoiceSelect<SslMode>
                value={draft.sslMode}
                options={SSL_OPTIONS}
                onValueChange={(sslMode) => edit({ sslMode })}
              />
            </Field>
          </div>
        </>
      );
    }
    case "sqlite":
      return <SqliteFileField draft={draft} edit={edit} />;
    case "redis":
      return (
        <>
          <Field
            label="Redis / Valkey URL"
            hint="redis:// or rediss://, optionally with a /N database index."
          >
            <Input
              className="font-mono"
              placeholder="redis://127.0.0.1:6379/0"
              value={draft.redisUrl}
              onChange={(e) => edit({ redisUrl: e.target.value })}
            />
          </Field>
          <div className="grid grid-cols-2 gap-3">
            <Field label="Username" hint="Optional — Redis 6+ ACL username.">
              <Input
                value={draft.redisUsername}
                onChange={(e) => edit({ redisUsername: e.target.value })}
              />
            </Field>
            {password()}
          </div>
        </>
      );
    case "mongodb":
      return (
        <>
          <Field
            label="MongoDB URI"
            hint="mongodb:// or mongodb+srv://. Username may be included; password is stored separately."
          >
            <Textarea
              rows={2}
              placeholder="mongodb://user@cluster0.example.net:27017/mydb"
              value={draft.mongoUri}
              onChange={(e) => edit({ mongoUri: e.target.value })}
            />
          </Field>
          {password()}
        </>
      );
    case "clickhouse":
      return (
        <>
          <Field label="ClickHouse HTTP URL">
            <Input
              className="font-mono"
              placeholder="http://127.0.0.1:8123"
              value={draft.chUrl}
              onChange={(e) => edit({ chUrl: e.target.value })}
            />
          </Field>
          <div className="grid grid-cols-2 gap-3">
            <Field label="Username">
              <Input
                value={draft.chUsername}
                onChange={(e) => edit({ chUsername: e.target.value })}
              />
            </Field>
            {password()}
          </div>
          <Field label="Database">
            <Input
              value={draft.chDatabase}
              onChange={(e) => edit({ chDatabase: e.target.value })}
            />
          </Field>
        </>
      );
  }
}

function SqliteFileField({
  draft,
  edit,
}: {
  draft: ConnectionDraft;
  edit: (p: DraftPatch) => void;
}) {
  const browse = async () => {
    try {
      const chosen = await openFileDialog(SQLITE_DIALOG);
      if (typeof chosen === "string") edit({ sqlitePath: chosen });
    } catch (e) {
      toast.danger("Could not open the file dialog", toAppError(e).message);
    }
  };
  return (
    <div className="flex items-start gap-2">
      <Field
        label="Database file"
        hint="Choose an existing file, or a new path to create one."
        className="flex-1"
      >
        <Input
          className="font-mono"
          placeholder="/path/to/database.sqlite3"
          value={draft.sqlitePath}
          onChange={(e) => edit({ sqlitePath: e.target.value })}
        />
      </Field>
      <Button variant="secondary" className="mt-[22px]" onClick={() => void browse()}>
        <FolderOpen size={14} aria-hidden />
        Browse
      </Button>
    </div>
  );
}

const PASTE_PLACEHOLDERS: Record<"postgres" | "mysql", string> = {
  postgres: "postgresql://user:secret@host:5432/db   or   -h host -U user -d db",
  mysql: "mysql://user:secret@host:3306/db   or   --host= --port= --user= --password=",
};

function ConnectionStringPaste({
  engine,
  edit,
}: {
  engine: "postgres" | "mysql";
  edit: (p: DraftPatch) => void;
}) {
  const [text, setText] = useState("");
  const [parsing, setParsing] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const fill = async () => {
    setParsing(true);
    try {
      // What the box holds once every key typed before the click has reached it.
      const field = box.current;
      if (field) await typingSettled(field);
      const parsed = await connectionsApi.parseConnectionString(engine, field?.value ?? text);
      const { patch, summary } = connectionStringPatch(parsed);
      edit(patch);
      setText("");
      toast.success("Connection string parsed", summary);
    } catch (e) {
      toast.danger("Couldn't parse that connection string", toAppError(e).message);
    } finally {
      setParsing(false);
    }
  };
  return (
    <div className="flex flex-col gap-2">
      <Field
        label="Paste a connection string"
        hint="URI or CLI flags — fills in the fields below instead of typing them by hand."
      >
        <Textarea
          ref={box}
          rows={2}
          placeholder={PASTE_PLACEHOLDERS[engine]}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </Field>
      <div>
        <Button
          variant="secondary"
          size="sm"
          disabled={parsing || text.trim() === ""}
          onClick={() => void fill()}
        >
          {parsing ? (
            <Spinner size={14} className="text-current" label="Parsing" />
          ) : (
            <Wand2 size={14} aria-hidden />
          )}
          Fill in fields
        </Button>
      </div>
    </div>
  );
}
