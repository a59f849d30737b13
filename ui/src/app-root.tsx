import { useEffect } from "react";
import { TooltipProvider } from "./components/ui/tooltip";
import { AppFrame } from "./app/app-frame";
import { installWindowCloseGuard } from "./app/tab-actions";
import { ToastArea } from "./app/toast-area";
import { keepKeysWhereTyped } from "./lib/key-order";
import { layoutStore } from "./stores/layout-store";
import { settingsStore } from "./stores/settings-store";

export function AppRoot() {
  useEffect(() => {
    void layoutStore.getState().initTheme();
    void settingsStore.getState().load();
  }, []);
  useEffect(installWindowCloseGuard, []);
  useEffect(() => keepKeysWhereTyped(), []);
  return (
    <TooltipProvider>
      <AppFrame />
      <ToastArea />
    </TooltipProvider>
  );
}
