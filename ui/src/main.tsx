import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./app-root";
import "./index.css";
import { layoutStore } from "./stores/layout-store";
import { settingsStore } from "./stores/settings-store";

// Asked for before the first render, not from its effects: the answers come back while the
// render runs instead of after it (the first render of the whole frame is most of the page's
// start-up).
void layoutStore.getState().initTheme();
void settingsStore.getState().load();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
