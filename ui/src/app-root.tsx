import { useEffect } from "react";
import { TooltipProvider } from "./components/ui/tooltip";
import { AppFrame } from "./app/app-frame";
import { installWindowCloseGuard } from "./app/tab-actions";
import { ToastArea } from "./app/toast-area";
import { keepKeysWhereTyped } from "./lib/key-order";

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
