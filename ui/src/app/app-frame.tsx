import { useStore } from "zustand";
import { classNames } from "../lib/theme";
import { layoutStore } from "../stores/layout-store";
import { AiPanel } from "../features/ai-panel/ai-panel";
import { Sidebar } from "./sidebar";
import { CloseConfirmDialog } from "./close-confirm-dialog";
import { Workspace } from "./workspace";

export function AppFrame() {
  const collapsed = useStore(layoutStore, (s) => s.sidebarCollapsed);
  const aiOpen = useStore(layoutStore, (s) => s.aiPanelOpen);
  const aiWidth = useStore(layoutStore, (s) => s.aiPanelWidth);
  return (
    <div
      className="flex h-full w-full overflow-hidden bg-background text-foreground"
      data-testid="app-frame"
    >
      <aside
        className={classNames(
          "shrink-0 overflow-hidden border-r border-border bg-surface transition-[width] duration-150",
          collapsed ? "w-11" : "w-64",
        )}
        data-collapsed={collapsed ? "true" : undefined}
      >
        <Sidebar collapsed={collapsed} />
      </aside>
      <main className="flex min-w-0 flex-1 flex-col">
        <Workspace />
      </main>
      {aiOpen && (
        <aside
          className="shrink-0 border-l border-border bg-surface"
          style={{ width: aiWidth }}
          data-testid="ai-panel-column"
          aria-label="AI Assistant"
        >
          <AiPanel />
        </aside>
      )}
      <CloseConfirmDialog />
    </div>
  );
}
