// Closing tabs without losing text silently: dirty query tabs ask first, running statements
// are cancelled before their tab goes.
import { create } from "zustand";
import { closeWindow, queryApi } from "../api/commands";
import { toAppError } from "../api/client";
import type { ConnectionProfile } from "../api/types";
import { connectionStore } from "../stores/connection-store";
import { tabStore, type Tab } from "../stores/tab-store";
import { toast } from "../stores/toast-store";
import { dirtyTabs } from "./frame-logic";

interface PendingClose {
  count: number;
  proceed: () => void;
}

export const closeGuardStore = create<{ pending: PendingClose | null }>()(() => ({
  pending: null,
}));

export function confirmPendingClose(): void {
  const pending = closeGuardStore.getState().pending;
  closeGuardStore.setState({ pending: null });
  pending?.proceed();
}

export function cancelPendingClose(): void {
  closeGuardStore.setState({ pending: null });
}

function cancelRunning(tabs: readonly Tab[]): Promise<unknown> {
  const tokens = tabs.flatMap((t) =>
    t.kind === "query" && t.isRunning && t.queryToken ? [t.queryToken] : [],
  );
  return Promise.all(tokens.map((token) => queryApi.cancel(token).catch(() => false)));
}

// Runs `close` once the user agreed to lose the text of the dirty tabs among `closing`.
function guarded(closing: readonly Tab[], close: () => void | Promise<void>): void {
  const proceed = () => {
    void cancelRunning(closing).then(close);
  };
  const dirty = dirtyTabs(closing);
  if (dirty.length === 0) proceed();
  else closeGuardStore.setState({ pending: { count: dirty.length, proceed } });
}

export function requestCloseTab(id: string): void {
  const tabs = tabStore.getState().tabs.filter((t) => t.id === id);
  guarded(tabs, () => tabStore.getState().closeTab(id));
}

export function requestCloseOthers(id: string): void {
  const tabs = tabStore.getState().tabs.filter((t) => t.id !== id);
  guarded(tabs, () => tabStore.getState().closeOthers(id));
}

export function requestDisconnect(profile: ConnectionProfile): void {
  const tabs = tabStore.getState().tabs.filter((t) => t.connectionId === profile.id);
  guarded(tabs, async () => {
    try {
      await connectionStore.getState().disconnect(profile.id);
    } catch (e) {
      toast.danger(`Could not disconnect from ${profile.name}`, toAppError(e).message);
      return;
    }
    tabStore.getState().closeAllForConnection(profile.id);
    toast.info(`Disconnected from ${profile.name}`);
  });
}

// The window asks here before the window manager's close goes through: "close" when no text
// would be lost, else "ask" with the question shown; the window closes once the user agrees.
export function requestCloseWindow(): "close" | "ask" {
  const dirty = dirtyTabs(tabStore.getState().tabs);
  if (dirty.length === 0) return "close";
  const proceed = () => void closeWindow().catch(() => undefined);
  closeGuardStore.setState({ pending: { count: dirty.length, proceed } });
  return "ask";
}

declare global {
  interface Window {
    quorvaneCloseRequested?: () => "close" | "ask";
  }
}

export function installWindowCloseGuard(): () => void {
  window.quorvaneCloseRequested = requestCloseWindow;
  return () => {
    if (window.quorvaneCloseRequested === requestCloseWindow) delete window.quorvaneCloseRequested;
  };
}
