import { CircleCheck, CircleDashed, Radar, Save } from "lucide-react";
import { useState } from "react";
import { toAppError } from "../../api/client";
import { discoveryApi } from "../../api/commands";
import type { DiscoveredService } from "../../api/types";
import { PromptDialog } from "../../components/confirm-dialog";
import { EngineIcon } from "../../components/engine-icon";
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
import { Separator } from "../../components/ui/separator";
import { Spinner } from "../../components/ui/spinner";
import { SwitchRow } from "../../components/ui/switch";
import { ENGINE_LABELS } from "../../lib/labels";
import { sshHostStore } from "../../stores/ssh-host-store";
import { toast } from "../../stores/toast-store";
import type { ConnectionPrefill } from "../../lib/connection-draft";
import { ChoiceSelect, SecretInput } from "../../components/form-parts";
import {
  canScan,
  discoveryTarget,
  hostFromDiscovery,
  hostSecretFromDiscovery,
  INITIAL_DISCOVERY_INPUTS,
  probeHost,
  servicePrefill,
  sshSecret,
  sshTarget,
  unconfirmedDetail,
  type DiscoveryInputs,
} from "./discovery";

const SAMPLE_HOST = "db.example.com";

// The inputs outlive a close (the owner keeps this component mounted); the SSH password does not.
export function DiscoveryDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onPick: (prefill: ConnectionPrefill) => void;
}) {
  const [inputs, setInputs] = useState<DiscoveryInputs>(INITIAL_DISCOVERY_INPUTS);
  const [scanning, setScanning] = useState(false);
  const [results, setResults] = useState<DiscoveredService[] | null>(null);
  const [naming, setNaming] = useState(false);
  const edit = (patch: Partial<DiscoveryInputs>) => setInputs((i) => ({ ...i, ...patch }));

  const changeOpen = (open: boolean) => {
    if (!open) edit({ sshPassword: "" });
    props.onOpenChange(open);
  };

  const scan = async () => {
    const target = discoveryTarget(inputs);
    if (target === "") return;
    setScanning(true);
    setResults(null);
    try {
      const found = await discoveryApi.discover(
        probeHost(inputs),
        sshTarget(inputs),
        sshSecret(inputs),
      );
      setResults(found);
      if (found.length === 0)
        toast.info("Nothing found", `No default database ports answered on ${target}.`);
    } catch (e) {
      toast.danger("Discovery failed", toAppError(e).message);
    } finally {
      setScanning(false);
    }
  };

  const use = (service: DiscoveredService) => {
    const prefill = servicePrefill(inputs, service);
    setResults(null);
    changeOpen(false);
    props.onPick(prefill);
  };

  const saveAsHost = async (answer: string | null) => {
    setNaming(false);
    if (answer === null || answer.trim() === "") return;
    const host = hostFromDiscovery(inputs, answer);
    try {
      await sshHostStore.getState().save(host, hostSecretFromDiscovery(inputs));
      toast.success(
        "SSH host saved",
        `Reuse "${host.name}" from any connection's SSH tunnel section.`,
      );
    } catch (e) {
      toast.danger("Could not save SSH host", toAppError(e).message);
    }
  };

  return (
    <ModalDialog
      open={props.open}
      onOpenChange={changeOpen}
      size="lg"
      className="flex max-h-[85vh] flex-col"
    >
      <DialogHeader>
        <DialogTitle>Discover databases</DialogTitle>
        <DialogDescription>
          Probes common ports (Postgres, MySQL/MariaDB, Redis, MongoDB, ClickHouse) and reads each
          one's own handshake to confirm what's actually listening — no credentials needed for this
          step.
        </DialogDescription>
      </DialogHeader>
      <div
        className="flex min-h-0 flex-col gap-3 overflow-y-auto px-5 py-4"
        data-testid="discovery-form"
      >
        <SwitchRow
          label="Reach the host via SSH"
          hint="Turn off only if the database ports are directly reachable from this machine."
          checked={inputs.sshEnabled}
          onCheckedChange={(sshEnabled) => edit({ sshEnabled })}
        />
        {inputs.sshEnabled ? (
          <div className="flex flex-col gap-3 rounded-md border border-border p-3">
            <div className="grid grid-cols-[1fr_7rem] gap-3">
              <Field label="SSH host">
                <Input
                  placeholder={SAMPLE_HOST}
                  value={inputs.sshHost}
                  onChange={(e) => edit({ sshHost: e.target.value })}
                />
              </Field>
              <Field label="Port">
                <Input
                  inputMode="numeric"
                  value={inputs.sshPort}
                  onChange={(e) => edit({ sshPort: e.target.value })}
                />
              </Field>
            </div>
            <Field label="SSH username" hint="Leave blank to use your local OS username.">
              <Input
                value={inputs.sshUsername}
                onChange={(e) => edit({ sshUsername: e.target.value })}
              />
            </Field>
            <Field label="Authentication">
              <ChoiceSelect<"auto" | "password">
                value={inputs.sshAuthKind}
                options={[
                  { value: "auto", label: "Automatic (SSH agent / default key)" },
                  { value: "password", label: "Password" },
                ]}
                onValueChange={(sshAuthKind) => edit({ sshAuthKind })}
              />
            </Field>
            {inputs.sshAuthKind === "password" ? (
              <Field label="SSH password">
                <SecretInput
                  value={inputs.sshPassword}
                  onChange={(sshPassword) => edit({ sshPassword })}
                />
              </Field>
            ) : null}
            <div>
              <Button
                variant="secondary"
                size="sm"
                disabled={inputs.sshHost.trim() === ""}
                onClick={() => setNaming(true)}
              >
                <Save size={14} aria-hidden />
                Save as SSH host
              </Button>
            </div>
            <Field
              label="Database host"
              hint="Leave blank to probe the SSH host itself — the common case when the database runs on the same server."
            >
              <Input
                placeholder={inputs.sshHost === "" ? "same as SSH host" : inputs.sshHost}
                value={inputs.dbHost}
                onChange={(e) => edit({ dbHost: e.target.value })}
              />
            </Field>
          </div>
        ) : (
          <Field label="Host">
            <Input
              placeholder={SAMPLE_HOST}
              value={inputs.dbHost}
              onChange={(e) => edit({ dbHost: e.target.value })}
            />
          </Field>
        )}
        <Separator />
        <div>
          <Button
            variant="primary"
            disabled={!canScan(inputs) || scanning}
            onClick={() => void scan()}
          >
            {scanning ? (
              <Spinner size={14} className="text-current" label="Scanning" />
            ) : (
              <Radar size={14} aria-hidden />
            )}
            Scan
          </Button>
        </div>
        {results !== null ? (
          <div className="rounded-md border border-border" data-testid="discovery-results">
            {results.length === 0 ? (
              <p className="px-3 py-4 text-xs text-muted-foreground">
                Nothing answered on the default ports. The database may be on a non-default port, or
                not reachable from here.
              </p>
            ) : (
              <ul className="flex flex-col divide-y divide-border-subtle">
                {results.map((s, n) => (
                  <li
                    key={`${s.engine}-${s.port}-${n}`}
                    data-testid="discovered-service"
                    className="flex items-center gap-3 px-3 py-2"
                  >
                    <div className="flex min-w-0 flex-1 flex-col gap-0.5">
                      <span className="flex items-center gap-1.5 text-sm">
                        <EngineIcon engine={s.engine} />
                        {ENGINE_LABELS[s.engine]}
                        <span className="text-muted-foreground">· port {s.port}</span>
                        {s.confirmed ? (
                          <CircleCheck size={14} className="text-success" aria-label="Confirmed" />
                        ) : (
                          <CircleDashed
                            size={14}
                            className="text-muted-foreground"
                            aria-label="Not confirmed"
                          />
                        )}
                      </span>
                      <span className="break-words text-2xs text-muted-foreground">
                        {unconfirmedDetail(s)}
                      </span>
                    </div>
                    <Button variant="outline" size="sm" onClick={() => use(s)}>
                      Use this
                    </Button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        ) : null}
      </div>
      <DialogFooter>
        <Button variant="outline" onClick={() => changeOpen(false)}>
          Close
        </Button>
      </DialogFooter>
      <PromptDialog
        open={naming}
        message={<>Name this SSH host (e.g. &quot;Prod bastion&quot;):</>}
        initial={inputs.sshHost}
        onAnswer={(answer) => void saveAsHost(answer)}
      />
    </ModalDialog>
  );
}
