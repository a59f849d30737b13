import { Sparkles } from "lucide-react";
import { lazy, Suspense } from "react";
import { useStore } from "zustand";
import { Button } from "../components/ui/button";
import { WithTooltip } from "../components/ui/tooltip";
import { classNames } from "../lib/theme";
import { layoutStore } from "../stores/layout-store";
import { tabStore } from "../stores/tab-store";
import { BottomPanel } from "../features/bottom-panel/bottom-panel";
import { EarlyEditor } from "../features/query-tab/early-editor";
import { DataView } from "../features/data-view/data-view";
import { StructureView } from "../features/structure-view/structure-view";
import { TabStrip } from "./tab-strip";
import { WelcomeScreen } from "./welcome-screen";

const QueryTabView = lazy(() => import("../features/query-tab/query-tab"));

// Opens and closes the AI column; the panel's own close button closes it too.
export function AiPanelToggle() {
  const open = useStore(layoutStore, (s) => s.aiPanelOpen);
  return (
    <WithTooltip text="AI Assistant" side="bottom">
      <Button
        variant="ghost"
        size="icon"
        aria-label="AI Assistant"
        aria-pressed={open}
        className={classNames("m-1 shrink-0", open && "text-accent")}
        onClick={() => layoutStore.getState().toggleAiPanel()}
        data-testid="ai-toggle"
      >
        <Sparkles size={14} aria-hidden />
      </Button>
    </WithTooltip>
  );
}

export function Workspace() {
  const tabs = useStore(tabStore, (s) => s.tabs);
  const activeId = useStore(tabStore, (s) => s.activeTabId);
  if (tabs.length === 0) return <WelcomeScreen />;
  const active = tabs.find((t) => t.id === activeId) ?? null;
  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col">
      <div className="flex shrink-0 items-center border-b border-border-subtle bg-surface">
        <div className="min-w-0 flex-1">
          <TabStrip />
        </div>
        <AiPanelToggle />
      </div>
      <div className="flex min-h-0 flex-1 flex-col" role="tabpanel">
        {/* keyed by the tab: a view never starts from the state of the one shown before */}
        {active === null ? null : active.kind === "query" ? (
          <Suspense fallback={<EarlyEditor key={active.id} tabId={active.id} />}>
            <QueryTabView key={active.id} tab={active} />
          </Suspense>
        ) : active.kind === "data" ? (
          <DataView key={active.id} tab={active} />
        ) : (
          <StructureView key={active.id} tab={active} />
        )}
      </div>
      <BottomPanel tab={active} />
    </div>
  );
}
