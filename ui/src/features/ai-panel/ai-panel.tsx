// The AI assistant's column. The panel assembles the context, the back end caps it and asks
// the provider; nothing here runs without the user. An answer remembers the connection it
// was asked for: its SQL opens and runs there, whichever connection is active later.
// The answer and every server text are drawn as plain text with line breaks kept.
import { AlertTriangle, ChevronRight, Copy, PanelRightClose, Play, Sparkles } from "lucide-react";
import { useEffect, useId, useState } from "react";
import { useStore } from "zustand";
import { toAppError } from "../../api/client";
import { aiApi, schemaApi } from "../../api/commands";
import type { AiContextLimits, AiResponse, AiTask } from "../../api/types";
import { Button } from "../../components/ui/button";
import { Label } from "../../components/ui/field";
import { Textarea } from "../../components/ui/input";
import { Spinner } from "../../components/ui/spinner";
import { Switch } from "../../components/ui/switch";
import { WithTooltip } from "../../components/ui/tooltip";
import { AI_TASK_LABELS, ENGINE_LABELS } from "../../lib/labels";
import { classNames } from "../../lib/theme";
import { connectionStore } from "../../stores/connection-store";
import { layoutStore } from "../../stores/layout-store";
import { settingsStore } from "../../stores/settings-store";
import { tabStore } from "../../stores/tab-store";
import { toast } from "../../stores/toast-store";
import {
  aiContextSource,
  buildAskContext,
  buildSchemaOutline,
  estimateChars,
  estimateLine,
  isMultiDatabaseProfile,
  providerText,
  remoteTarget,
  type Inclusion,
} from "./ai-logic";

export const AI_TASKS: readonly AiTask[] = [
  "generate_query",
  "explain_query",
  "explain_schema",
  "improve_query",
  "identify_relationships",
  "summarize_results",
];

export const AI_REQUEST_FAILED = "AI request failed.";

interface Answer {
  response: AiResponse;
  connectionId: string;
  connectionName: string;
}

export function AiPanel() {
  return (
    <div className="flex h-full flex-col" data-testid="ai-panel">
      <div className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-3 text-sm font-medium">
        <Sparkles size={14} className="text-accent" aria-hidden />
        AI Assistant
        <Button
          variant="ghost"
          size="icon"
          className="ml-auto"
          aria-label="Close AI Assistant"
          onClick={() => layoutStore.getState().toggleAiPanel(false)}
        >
          <PanelRightClose size={14} aria-hidden />
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-3 text-xs">
        <AiPanelBody />
      </div>
    </div>
  );
}

function AiPanelBody() {
  const activeId = useStore(connectionStore, (s) => s.activeConnectionId);
  const profile = useStore(connectionStore, (s) => s.profileById(s.activeConnectionId));
  const aiSettings = useStore(settingsStore, (s) => s.aiSettings);
  const activeTab = useStore(tabStore, (s) => s.tabs.find((t) => t.id === s.activeTabId) ?? null);
  const [task, setTask] = useState<AiTask>("generate_query");
  const [inclusion, setInclusion] = useState<Inclusion>({
    schema: true,
    query: true,
    sample: false,
  });
  const [prompt, setPrompt] = useState("");
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [limits, setLimits] = useState<AiContextLimits | null>(null);

  useEffect(() => {
    void settingsStore.getState().load();
    let live = true;
    aiApi.contextLimits().then(
      (l) => live && setLimits(l),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (!activeId || !profile)
    return <p className="text-muted-foreground">Select a connection to use the AI assistant.</p>;
  if (!profile.aiEnabled) {
    return (
      <p className="whitespace-pre-wrap text-muted-foreground" data-testid="ai-blocked">
        {`AI access is turned off for "${profile.name}". Enable it in the connection's settings to use this panel.`}
      </p>
    );
  }

  const source = aiContextSource(activeTab, profile);
  const queryTab = source.queryTab;
  const remote = aiSettings.provider === "openai_compatible";
  const multiWithoutDb = isMultiDatabaseProfile(profile) && source.database === null;

  const ask = async () => {
    const asked = profile;
    setBusy(true);
    setError(null);
    setAnswer(null);
    try {
      const context = await buildAskContext(inclusion, source, () =>
        buildSchemaOutline(schemaApi.browse, asked.id, source.database),
      );
      const response = await aiApi.complete({
        task,
        userPrompt: prompt,
        context,
        engineLabel: ENGINE_LABELS[asked.target.engine],
        connectionId: asked.id,
      });
      setAnswer({ response, connectionId: asked.id, connectionName: asked.name });
    } catch (e) {
      setError(toAppError(e).message || AI_REQUEST_FAILED);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <div
        className="rounded-md border border-border bg-background px-3 py-2"
        data-testid="ai-info"
      >
        <p>
          <span className="text-muted-foreground">Connection: </span>
          {profile.name}
        </p>
        <p>
          <span className="text-muted-foreground">Provider: </span>
          {providerText(aiSettings.provider, aiSettings.baseUrl)}
        </p>
      </div>
      {remote && (
        <div
          className="flex gap-2 rounded-md border border-warning/50 bg-warning/10 px-3 py-2 text-warning"
          role="note"
          data-testid="ai-remote-warning"
        >
          <AlertTriangle size={14} className="mt-0.5 shrink-0" aria-hidden />
          <p>{`This provider is remote. Whatever you include below (schema, query, result sample) is sent to ${remoteTarget(aiSettings.baseUrl)} when you click Ask.`}</p>
        </div>
      )}
      <div className="flex flex-col gap-1.5">
        <span className="font-medium">Task</span>
        <div className="grid grid-cols-2 gap-1.5" role="group" aria-label="Task">
          {AI_TASKS.map((t) => (
            <button
              key={t}
              type="button"
              aria-pressed={task === t}
              onClick={() => setTask(t)}
              className={classNames(
                "rounded-sm border px-2 py-1.5 text-left text-xs",
                task === t
                  ? "border-accent bg-accent/15 text-accent"
                  : "border-border hover:bg-surface-raised",
              )}
            >
              {AI_TASK_LABELS[t]}
            </button>
          ))}
        </div>
      </div>
      <div className="flex flex-col gap-2">
        <span className="font-medium">Context to include</span>
        <ContextRow
          label="Schema outline"
          hint={
            multiWithoutDb
              ? "Choose a database (in the query tab, or by browsing to a table) for table-level detail — showing database names only for now."
              : undefined
          }
          checked={inclusion.schema}
          onChange={(v) => setInclusion((s) => ({ ...s, schema: v }))}
        />
        <ContextRow
          label="Current query"
          hint="Open a query tab to include its text."
          disabled={queryTab === null}
          checked={inclusion.query}
          onChange={(v) => setInclusion((s) => ({ ...s, query: v }))}
        />
        <ContextRow
          label="Last result sample"
          hint="Run a query to include a sample of its results."
          disabled={!queryTab?.lastResult}
          checked={inclusion.sample}
          onChange={(v) => setInclusion((s) => ({ ...s, sample: v }))}
        />
      </div>
      {limits && (
        <p className="text-2xs text-subtle-foreground" data-testid="ai-estimate">
          {estimateLine(estimateChars(inclusion, queryTab), limits)}
        </p>
      )}
      <Textarea
        rows={3}
        aria-label="Prompt"
        value={prompt}
        onChange={(e) => setPrompt(e.target.value)}
        placeholder={
          task === "generate_query"
            ? "Describe the query you want, e.g. 'active users from the last 7 days'"
            : "Optional extra instructions…"
        }
      />
      <Button
        variant="primary"
        size="sm"
        className="self-start"
        disabled={busy}
        onClick={() => void ask()}
      >
        {busy ? <Spinner /> : <ChevronRight size={14} aria-hidden />}
        Ask
      </Button>
      {error !== null && (
        <p
          className="whitespace-pre-wrap break-words text-danger"
          role="alert"
          data-testid="ai-error"
        >
          {error}
        </p>
      )}
      {answer && <AnswerView answer={answer} />}
    </div>
  );
}

function ContextRow(props: {
  label: string;
  hint?: string;
  disabled?: boolean;
  checked: boolean;
  onChange: (v: boolean) => void;
}) {
  const id = useId();
  const label = (
    <Label
      htmlFor={id}
      className={classNames("text-xs", props.disabled && "text-subtle-foreground")}
    >
      {props.label}
    </Label>
  );
  return (
    <div className="flex items-center justify-between gap-3" data-testid="ai-context-row">
      {props.hint ? <WithTooltip text={props.hint}>{label}</WithTooltip> : label}
      {/* A disabled row shows off and sends nothing; the setting waits for the row to return. */}
      <Switch
        id={id}
        checked={props.disabled ? false : props.checked}
        disabled={props.disabled}
        onCheckedChange={props.onChange}
      />
    </div>
  );
}

function AnswerView({ answer }: { answer: Answer }) {
  const sql = answer.response.suggestedSql;
  const exists = useStore(connectionStore, (s) => s.profileById(answer.connectionId) !== undefined);
  const open = (autoRun: boolean) => {
    if (!sql) return;
    tabStore
      .getState()
      .openQueryTab(
        answer.connectionId,
        autoRun ? { sql, title: "From AI", autoRun: true } : { sql, title: "From AI" },
      );
  };
  return (
    <div
      className="flex flex-col gap-2 border-t border-border pt-3"
      data-testid="ai-answer"
      data-connection-id={answer.connectionId}
    >
      <p className="text-2xs text-subtle-foreground">{`Answer for ${answer.connectionName}`}</p>
      <p className="whitespace-pre-wrap break-words" data-testid="ai-answer-message">
        {answer.response.message}
      </p>
      {sql && (
        <>
          <pre
            className="overflow-x-auto rounded-sm border border-border bg-background p-2 font-mono"
            data-testid="ai-answer-sql"
          >
            {sql}
          </pre>
          <div className="flex flex-wrap gap-1.5">
            <Button
              variant="outline"
              size="sm"
              onClick={() => {
                void navigator.clipboard?.writeText(sql).catch(() => undefined);
                toast.success("SQL copied");
              }}
            >
              <Copy size={12} aria-hidden />
              Copy SQL
            </Button>
            <Button variant="outline" size="sm" disabled={!exists} onClick={() => open(false)}>
              Open in editor
            </Button>
            <Button variant="secondary" size="sm" disabled={!exists} onClick={() => open(true)}>
              <Play size={12} aria-hidden />
              Run
            </Button>
          </div>
        </>
      )}
    </div>
  );
}
