import { lazy, Suspense } from "react";
import { useStore } from "zustand";
import { Spinner } from "../../components/ui/spinner";
import { tabStore } from "../../stores/tab-store";
import { ObjectView } from "../views/object-view";
import { TabStrip } from "./tab-strip";
import { WelcomeScreen } from "./welcome-screen";

const QueryTabView = lazy(() => import("../query-tab/query-tab"));

export function Workspace() {
  const tabs = useStore(tabStore, (s) => s.tabs);
  const activeId = useStore(tabStore, (s) => s.activeTabId);
  if (tabs.length === 0) return <WelcomeScreen />;
  const active = tabs.find((t) => t.id === activeId) ?? null;
  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col">
      <TabStrip />
      <div className="flex min-h-0 flex-1 flex-col" role="tabpanel">
        {active === null ? null : active.kind === "query" ? (
          <Suspense
            fallback={
              <div className="m-auto">
                <Spinner />
              </div>
            }
          >
            {/* keyed by the tab: a view never starts from the state of the one shown before */}
            <QueryTabView key={active.id} tab={active} />
          </Suspense>
        ) : (
          <ObjectView key={active.id} tab={active} />
        )}
      </div>
    </div>
  );
}
