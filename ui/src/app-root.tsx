import { useEffect } from "react";
import { TooltipProvider } from "./components/ui/tooltip";
import { AppFrame } from "./features/frame/app-frame";
import { installWindowCloseGuard } from "./features/frame/tab-actions";
import { ToastArea } from "./features/frame/toast-area";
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
