// The query tab: toolbar, code editor, runs with the confirmation round trip, cancel, format,
// templates and the database picker. Loaded apart from the start-up script with the editor.
import Editor, { type OnMount } from "@monaco-editor/react";
import { ChevronDown, Play, Square, Wand2 } from "lucide-react";
import { Tooltip } from "radix-ui";
import { useCallback, useEffect, useRef, useState } from "react";
import { format } from "sql-formatter";
import { useStore } from "zustand";
import { toAppError } from "../../api/client";
import { queryApi, schemaApi } from "../../api/commands";
import type { ConnectionProfile, Environment } from "../../api/types";
import { ColorDot } from "../../components/color-dot";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "../../components/ui/select";
import { TooltipContent, WithTooltip } from "../../components/ui/tooltip";
import { newId } from "../../lib/id";
import { ENVIRONMENT_LABELS } from "../../lib/labels";
import { connectionStore } from "../../stores/connection-store";
import { layoutStore } from "../../stores/layout-store";
import { settingsStore } from "../../stores/settings-store";
import { tabStore, type PendingConfirmation, type QueryTab } from "../../stores/tab-store";
import { toast } from "../../stores/toast-store";
import { focusedEarlyField, EarlyEditor } from "./early-editor";
import { bindCompletionContext, initEditorEnvironment } from "./editor-environment";
import { registerEditor } from "../../stores/editor-registry";
import { isMacPlatform } from "../../lib/platform";
import { backEndReader, type EditorSnapshot } from "../../lib/statement-at-cursor";
import * as monaco from "./monaco";
import {
  chooseStatement,
  formatterOptions,
  isMultiDatabase,
  isSqlEngine,
  needsDatabase,
  queryTemplates,
} from "./query-logic";
import { StatementRiskDialog } from "./statement-risk-dialog";

initEditorEnvironment();

const FONT_STACK =
  "ui-monospace, SFMono-Regular, SF Mono, Menlo, Consolas, Liberation Mono, monospace";
const IS_MAC = isMacPlatform(navigator.platform, navigator.userAgent);

export function KeyHint(props: { children: string }) {
  return (
    <kbd className="rounded-sm border border-border px-1 font-mono text-2xs leading-4 text-muted-foreground">
      {props.children}
    </kbd>
  );
}

interface PendingRun {
  statement: string;
  queryToken: string;
}

const currentTab = (id: string) => {
  const tab = tabStore.getState().tabs.find((t) => t.id === id);
  return tab?.kind === "query" ? tab : undefined;
};

export default function QueryTabView(props: { tab: QueryTab }) {
  const { tab } = props;
  const profile = useStore(connectionStore, (s) => s.profileById(tab.connectionId));
  if (!profile) {
    return (
      <div className="m-auto text-sm text-danger" data-testid="query-tab">
        This connection no longer exists.
      </div>
    );
  }
  return <QueryTabBody tab={tab} profile={profile} />;
}

function QueryTabBody({ tab, profile }: { tab: QueryTab; profile: ConnectionProfile }) {
  const theme = useStore(layoutStore, (s) => s.resolvedTheme);
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const pendingRun = useRef<PendingRun | null>(null);
  const choosing = useRef(false);
  const mounted = useRef(true);
  const [confirmation, setConfirmation] = useState<PendingConfirmation | null>(null);
  const [databases, setDatabases] = useState<string[]>([]);
  // Until the editor has started, the early field takes the keys in its place.
  const [editorReady, setEditorReady] = useState(false);
  const engine = profile.target.engine;
  const sqlEngine = isSqlEngine(engine);
  const multiDatabase = isMultiDatabase(profile);
  const blocked = needsDatabase(profile, tab.database);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const readSnapshot = useCallback((): EditorSnapshot | null => {
    const editor = editorRef.current;
    if (!editor) return null;
    const model = editor.getModel();
    const selection = editor.getSelection();
    const position = editor.getPosition() ?? { lineNumber: 1, column: 1 };
    return {
      selection: model && selection ? model.getValueInRange(selection) : "",
      cursorOffset: model ? model.getOffsetAt(position) : 0,
    };
  }, []);

  useEffect(() => registerEditor(tab.id, readSnapshot), [tab.id, readSnapshot]);

  const runQuery = useCallback(
    async (given?: string, confirmed = false) => {
      const record = currentTab(tab.id);
      if (!record || record.isRunning || choosing.current) return;
      if (needsDatabase(profile, record.database)) return;
      // The back end cuts the text; until it answers, another Run is ignored as during a run.
      choosing.current = true;
      let statement: string | null;
      try {
        statement = await chooseStatement(backEndReader(engine), record.sql, given, readSnapshot());
      } catch (e) {
        tabStore.getState().updateQueryTab(tab.id, { lastError: toAppError(e) });
        return;
      } finally {
        choosing.current = false;
      }
      if (statement === null || !mounted.current || currentTab(tab.id)?.isRunning !== false) return;
      const queryToken = pendingRun.current?.queryToken ?? newId();
      pendingRun.current = { statement, queryToken };
      const update = tabStore.getState().updateQueryTab;
      update(tab.id, { isRunning: true, lastError: null, queryToken, pendingConfirmation: null });
      layoutStore.getState().setActiveBottomTab("results");
      const { defaultRowLimit, queryTimeoutMs } = settingsStore.getState().appSettings;
      try {
        const outcome = await queryApi.run({
          connectionId: record.connectionId,
          statement,
          maxRows: defaultRowLimit,
          timeoutMs: queryTimeoutMs,
          confirmed,
          queryToken,
          database: record.database ?? null,
        });
        if (outcome.type === "confirmationRequired") {
          const request = {
            risk: outcome.risk,
            environment: outcome.environment,
            connectionName: outcome.connectionName,
          };
          const shown = mounted.current && tabStore.getState().activeTabId === tab.id;
          if (!shown) {
            // Nobody is there to confirm: say so instead of leaving a request no dialog shows.
            update(tab.id, { isRunning: false, pendingConfirmation: null, queryToken: null });
            toast.info("Not run — confirmation needed");
            return;
          }
          update(tab.id, { isRunning: false, pendingConfirmation: request });
          setConfirmation(request);
          return;
        }
        update(tab.id, {
          isRunning: false,
          lastResult: outcome.result,
          lastError: null,
          queryToken: null,
        });
        pendingRun.current = null;
      } catch (e) {
        update(tab.id, { isRunning: false, lastError: toAppError(e), queryToken: null });
        pendingRun.current = null;
      }
    },
    [tab.id, profile, engine, readSnapshot],
  );

  // The editor's shortcut calls the latest run action, with the tab as it is at that moment.
  const runRef = useRef(runQuery);
  runRef.current = runQuery;

  useEffect(() => {
    const record = currentTab(tab.id);
    if (!record?.pendingAutoRun) return;
    tabStore.getState().updateQueryTab(tab.id, { pendingAutoRun: false });
    void runRef.current();
  }, [tab.id]);

  useEffect(() => {
    if (!multiDatabase) return;
    let live = true;
    schemaApi.browse(tab.connectionId, []).then(
      (nodes) => live && setDatabases(nodes.map((n) => n.name)),
      () => live && setDatabases([]),
    );
    return () => {
      live = false;
    };
  }, [tab.connectionId, multiDatabase]);

  useEffect(() => {
    const model = editorRef.current?.getModel();
    if (model && sqlEngine)
      bindCompletionContext(model, { connectionId: tab.connectionId, database: tab.database });
  }, [tab.connectionId, tab.database, sqlEngine]);

  const onMount: OnMount = (editor) => {
    editorRef.current = editor;
    const model = editor.getModel();
    // What was typed early is already the tab's text; the caret and the focus move over too.
    const early = focusedEarlyField(tab.id);
    if (early && model) {
      const start = model.getPositionAt(early.start);
      const end = model.getPositionAt(early.end);
      editor.setSelection(
        new monaco.Selection(start.lineNumber, start.column, end.lineNumber, end.column),
      );
      editor.focus();
    }
    setEditorReady(true);
    if (model && sqlEngine)
      bindCompletionContext(model, {
        connectionId: tab.connectionId,
        database: currentTab(tab.id)?.database ?? null,
      });
    editor.addAction({
      id: "quorvane.run",
      label: "Run",
      // CtrlCmd is Cmd on macOS and Ctrl elsewhere.
      keybindings: [monaco.KeyMod.CtrlCmd | monaco.KeyCode.Enter],
      run: () => void runRef.current(),
    });
  };

  const cancel = () => {
    const token = currentTab(tab.id)?.queryToken;
    if (token) queryApi.cancel(token).catch(() => undefined);
  };

  const closeConfirmation = () => {
    setConfirmation(null);
    pendingRun.current = null;
    tabStore.getState().updateQueryTab(tab.id, { pendingConfirmation: null });
  };

  const confirm = () => {
    setConfirmation(null);
    const pending = pendingRun.current;
    if (pending) void runQuery(pending.statement, true);
  };

  const formatText = () => {
    const options = formatterOptions(engine);
    if (!options) return;
    try {
      const formatted = format(currentTab(tab.id)?.sql ?? "", options);
      tabStore.getState().updateQueryTab(tab.id, { sql: formatted, isDirty: true });
    } catch {
      // A text the formatter cannot read stays as it is.
    }
  };

  const environment = profile.environment as Environment;
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="query-tab">
      <div
        className="flex h-9 shrink-0 items-center gap-2 border-b border-border px-3 text-xs"
        data-testid="query-toolbar"
      >
        <ColorDot color={profile.color} />
        <span className="truncate font-medium">{profile.name}</span>
        <Badge variant="neutral">{ENVIRONMENT_LABELS[environment]}</Badge>
        {profile.readOnly && <Badge variant="warning">Read-only</Badge>}
        {multiDatabase && (
          <Select
            value={tab.database ?? undefined}
            onValueChange={(value) =>
              tabStore.getState().updateQueryTab(tab.id, { database: value })
            }
          >
            <SelectTrigger className="h-7 w-[160px] text-xs" aria-label="Database">
              <SelectValue placeholder="Choose a database" />
            </SelectTrigger>
            <SelectContent>
              {databases.map((name) => (
                <SelectItem key={name} value={name}>
                  {name}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        )}
        <div className="ml-auto flex items-center gap-1">
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button variant="ghost" size="sm">
                Templates
                <ChevronDown size={14} aria-hidden />
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end">
              <DropdownMenuLabel>{`${engine} templates`}</DropdownMenuLabel>
              <DropdownMenuSeparator />
              {queryTemplates[engine].map((t) => (
                <DropdownMenuItem
                  key={t.label}
                  onSelect={() =>
                    tabStore.getState().updateQueryTab(tab.id, { sql: t.text, isDirty: true })
                  }
                >
                  {t.label}
                </DropdownMenuItem>
              ))}
            </DropdownMenuContent>
          </DropdownMenu>
          {sqlEngine && (
            <WithTooltip text="Format query">
              <Button variant="ghost" size="icon" aria-label="Format query" onClick={formatText}>
                <Wand2 size={14} aria-hidden />
              </Button>
            </WithTooltip>
          )}
          {tab.isRunning ? (
            <Button variant="outline" size="sm" onClick={cancel}>
              <Square size={12} aria-hidden />
              Cancel
            </Button>
          ) : (
            <RunButton blocked={blocked} onRun={() => void runQuery()} />
          )}
        </div>
      </div>
      <div className="relative min-h-0 flex-1" data-testid="query-editor">
        {!editorReady && (
          <div className="absolute inset-0 z-10 flex flex-col">
            <EarlyEditor tabId={tab.id} />
          </div>
        )}
        <Editor
          path={tab.id}
          defaultValue={tab.sql}
          value={tab.sql}
          language={sqlEngine ? "sql" : "javascript"}
          theme={theme === "dark" ? "quorvane-dark" : "quorvane-light"}
          loading={null}
          onMount={onMount}
          onChange={(value) =>
            tabStore.getState().updateQueryTab(tab.id, { sql: value ?? "", isDirty: true })
          }
          options={{
            fontFamily: FONT_STACK,
            fontSize: 13,
            minimap: { enabled: false },
            padding: { top: 10 },
            renderLineHighlight: "line",
            scrollBeyondLastLine: false,
            automaticLayout: true,
            tabSize: 2,
            // Schema suggestions only: a MongoDB or Redis text gets none.
            wordBasedSuggestions: sqlEngine ? "matchingDocuments" : "off",
          }}
        />
      </div>
      <StatementRiskDialog
        open={confirmation !== null}
        connectionName={confirmation?.connectionName ?? ""}
        environment={confirmation?.environment ?? ""}
        risk={confirmation?.risk ?? null}
        onCancel={closeConfirmation}
        onConfirm={confirm}
      />
    </div>
  );
}

function RunButton(props: { blocked: boolean; onRun: () => void }) {
  const button = (
    <Button variant="primary" size="sm" disabled={props.blocked} onClick={props.onRun}>
      <Play size={12} aria-hidden />
      Run
    </Button>
  );
  if (props.blocked) {
    // A disabled button gets no pointer events; the wrapper carries the tooltip.
    return (
      <WithTooltip text="Choose a database above first">
        <span tabIndex={0} data-testid="run-blocked">
          {button}
        </span>
      </WithTooltip>
    );
  }
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{button}</Tooltip.Trigger>
      <TooltipContent side="bottom">
        <span className="flex items-center gap-1">
          Run <KeyHint>{IS_MAC ? "⌘" : "Ctrl"}</KeyHint>+<KeyHint>Enter</KeyHint>
        </span>
      </TooltipContent>
    </Tooltip.Root>
  );
}
