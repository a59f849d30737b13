import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot, askBeforeFirstRender } from "./app-root";
import "./index.css";

askBeforeFirstRender();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
