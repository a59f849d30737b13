import { useEffect } from "react";
import { TooltipProvider } from "./components/ui/tooltip";
import { AppFrame } from "./app/app-frame";
import { installWindowCloseGuard } from "./app/tab-actions";
import { ToastArea } from "./app/toast-area";
import { keepKeysWhereTyped } from "./lib/key-order";
import { layoutStore } from "./stores/layout-store";
import { settingsStore } from "./stores/settings-store";

// The theme and the settings, asked for before the first render, not from its effects: the
// answers come back while the render runs instead of after it (the first render of the whole
// frame is most of the page's start-up).
export function askBeforeFirstRender() {
  void layoutStore.getState().initTheme();
  void settingsStore.getState().load();
}

export function AppRoot() {
  useEffect(installWindowCloseGuard, []);
  useEffect(() => keepKeysWhereTyped(), []);
  return (
    <TooltipProvider>
      <AppFrame />
      <ToastArea />
    </TooltipProvider>
  );
}
