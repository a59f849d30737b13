import { ShieldCheck } from "lucide-react";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { toAppError } from "../../api/client";
import type { AiProvider, ThemePreference } from "../../api/types";
import { Button } from "../../components/ui/button";
import {
  DialogDescription,
  DialogHeader,
  DialogTitle,
  ModalDialog,
} from "../../components/ui/dialog";
import { Field } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { SectionHeading } from "../../components/ui/section-heading";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "../../components/ui/select";
import { Separator } from "../../components/ui/separator";
import { Spinner } from "../../components/ui/spinner";
import { layoutStore } from "../../stores/layout-store";
import { settingsStore } from "../../stores/settings-store";
import { toast } from "../../stores/toast-store";
import { parseRowLimit, parseTimeoutMs, timeoutSecondsText } from "./settings-logic";

export function SettingsDialog(props: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const app = useStore(settingsStore, (s) => s.appSettings);
  const ai = useStore(settingsStore, (s) => s.aiSettings);
  const version = useStore(settingsStore, (s) => s.appVersion);
  const theme = useStore(layoutStore, (s) => s.themePreference);

  const [rowLimit, setRowLimit] = useState(String(app.defaultRowLimit));
  const [timeout, setTimeoutText] = useState(timeoutSecondsText(app.queryTimeoutMs));
  const [provider, setProvider] = useState<AiProvider>(ai.provider);
  const [baseUrl, setBaseUrl] = useState(ai.baseUrl);
  const [model, setModel] = useState(ai.model);
  const [apiKey, setApiKey] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (props.open) void settingsStore.getState().load();
  }, [props.open]);

  // Only a change of these two values refills their fields, so a theme change keeps what is typed.
  useEffect(() => {
    setRowLimit(String(app.defaultRowLimit));
    setTimeoutText(timeoutSecondsText(app.queryTimeoutMs));
  }, [app.defaultRowLimit, app.queryTimeoutMs, props.open]);

  useEffect(() => {
    setProvider(ai.provider);
    setBaseUrl(ai.baseUrl);
    setModel(ai.model);
  }, [ai, props.open]);

  useEffect(() => {
    if (props.open) setApiKey("");
  }, [props.open]);

  const saveQueryDefaults = async () => {
    setBusy(true);
    try {
      const saved = {
        theme: layoutStore.getState().themePreference,
        defaultRowLimit: parseRowLimit(rowLimit),
        queryTimeoutMs: parseTimeoutMs(timeout),
      };
      await settingsStore.getState().saveAppSettings(saved);
      // The fields show what was saved, also when it equals what the store held before.
      setRowLimit(String(saved.defaultRowLimit));
      setTimeoutText(timeoutSecondsText(saved.queryTimeoutMs));
      toast.success("Settings saved");
    } catch (e) {
      toast.danger("Could not save settings", toAppError(e).message);
    } finally {
      setBusy(false);
    }
  };

  const saveAi = async () => {
    setBusy(true);
    try {
      await settingsStore
        .getState()
        .saveAiSettings(
          { provider, baseUrl, model, hasApiKey: settingsStore.getState().aiSettings.hasApiKey },
          apiKey === "" ? null : apiKey,
        );
      setApiKey("");
      toast.success("AI settings saved");
    } catch (e) {
      toast.danger("Could not save AI settings", toAppError(e).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalDialog
      open={props.open}
      onOpenChange={props.onOpenChange}
      size="lg"
      className="flex max-h-[85vh] flex-col"
    >
      <DialogHeader>
        <DialogTitle>Settings</DialogTitle>
        <DialogDescription>
          Applies immediately and is saved locally — nothing here is synced anywhere.
        </DialogDescription>
      </DialogHeader>
      <div className="flex min-h-0 flex-col gap-5 overflow-y-auto px-5 py-4">
        <SectionHeading title="Appearance">
          <Field label="Theme">
            <Select
              value={theme}
              onValueChange={(v) => layoutStore.getState().setThemePreference(v as ThemePreference)}
            >
              <SelectTrigger aria-label="Theme">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value="dark">Dark</SelectItem>
                <SelectItem value="light">Light</SelectItem>
                <SelectItem value="system">System</SelectItem>
              </SelectContent>
            </Select>
          </Field>
        </SectionHeading>
        <Separator />
        <SectionHeading title="Query defaults">
          <div className="grid grid-cols-2 gap-3">
            <Field label="Default row limit" hint="Applied to new query tabs and data views.">
              <Input
                inputMode="numeric"
                value={rowLimit}
                onChange={(e) => setRowLimit(e.target.value)}
              />
            </Field>
            <Field label="Query timeout (seconds)">
              <Input
                inputMode="numeric"
                value={timeout}
                onChange={(e) => setTimeoutText(e.target.value)}
              />
            </Field>
          </div>
          <div>
            <Button
              variant="primary"
              size="sm"
              disabled={busy}
              onClick={() => void saveQueryDefaults()}
              data-testid="save-query-defaults"
            >
              {busy && <Spinner size={14} className="text-current" />}
              Save
            </Button>
          </div>
        </SectionHeading>
        <Separator />
        <SectionHeading title="AI provider">
          <Field label="Provider">
            <Select value={provider} onValueChange={(v) => setProvider(v)}>
              <SelectTrigger aria-label="Provider">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value="mock">Local / mock (no network, no credentials)</SelectItem>
                <SelectItem value="openai_compatible">OpenAI-compatible API</SelectItem>
              </SelectContent>
            </Select>
          </Field>
          {provider === "openai_compatible" ? (
            <>
              <Field label="API base URL">
                <Input
                  className="font-mono"
                  placeholder="https://api.openai.com/v1"
                  value={baseUrl}
                  onChange={(e) => setBaseUrl(e.target.value)}
                />
              </Field>
              <Field label="Model">
                <Input
                  placeholder="gpt-4o-mini"
                  value={model}
                  onChange={(e) => setModel(e.target.value)}
                />
              </Field>
              <Field
                label="API key"
                hint={
                  ai.hasApiKey
                    ? "A key is already saved in your OS keychain. Leave blank to keep it."
                    : "Stored only in your OS keychain."
                }
              >
                <Input
                  type="password"
                  autoComplete="off"
                  placeholder={ai.hasApiKey ? "•••••••• (unchanged)" : "sk-..."}
                  value={apiKey}
                  onChange={(e) => setApiKey(e.target.value)}
                />
              </Field>
            </>
          ) : (
            <p className="text-xs text-muted-foreground">
              The mock provider answers instantly and offline, so every AI panel action is testable
              without an API key.
            </p>
          )}
          <div>
            <Button
              variant="primary"
              size="sm"
              disabled={busy}
              onClick={() => void saveAi()}
              data-testid="save-ai-settings"
            >
              {busy && <Spinner size={14} className="text-current" />}
              Save
            </Button>
          </div>
        </SectionHeading>
        <Separator />
        <SectionHeading title="Privacy">
          <div className="flex gap-3 text-xs text-muted-foreground">
            <ShieldCheck size={18} className="shrink-0 text-success" aria-hidden />
            <div className="flex flex-col gap-2">
              <p>
                <strong className="text-foreground">Telemetry: disabled.</strong> Quorvane has no
                analytics or usage-tracking system built in — there is nothing to turn on.
              </p>
              <p>
                All connection profiles, query history, and preferences are stored locally in a
                SQLite file in your app data directory. Passwords and API keys are stored only in
                your OS keychain.
              </p>
              <p>
                Schema metadata, query text, or result samples are only sent to an AI provider when
                you explicitly trigger an AI action — and only to whichever provider you've
                configured above.
              </p>
            </div>
          </div>
        </SectionHeading>
        <Separator />
        <div className="flex items-center justify-between text-2xs text-subtle-foreground">
          <span>Quorvane</span>
          <span data-testid="settings-version">Version {version === "" ? "…" : version}</span>
        </div>
      </div>
    </ModalDialog>
  );
}
