import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../api/test-transport";
import type { ConnectionProfile } from "../api/types";
import { connectionStore } from "../stores/connection-store";
import { tabStore } from "../stores/tab-store";
import { toastStore } from "../stores/toast-store";
import {
  cancelPendingClose,
  closeGuardStore,
  confirmPendingClose,
  requestCloseOthers,
  requestCloseTab,
  requestCloseWindow,
  requestDisconnect,
} from "./tab-actions";

const tabs = () => tabStore.getState().tabs.map((t) => t.title);
const pending = () => closeGuardStore.getState().pending;
let bridge: FakeBridge;

beforeEach(() => {
  tabStore.setState({ tabs: [], activeTabId: null });
  closeGuardStore.setState({ pending: null });
  bridge = new FakeBridge().on("cancel_query", () => true).on("disconnect_connection", () => null);
});

function dirty(id: string) {
  tabStore.getState().updateQueryTab(id, { isDirty: true });
}

describe("closing tabs with unsaved text", () => {
  it("a clean tab closes at once; a dirty one asks, and Cancel changes nothing", async () => {
    const s = tabStore.getState();
    const a = s.openQueryTab("c1");
    const b = s.openQueryTab("c1");
    dirty(b);
    requestCloseTab(a);
    await vi.waitFor(() => expect(tabs()).toEqual(["Query 2"]));
    requestCloseTab(b);
    expect(pending()?.count).toBe(1);
    cancelPendingClose();
    expect(pending()).toBeNull();
    expect(tabs()).toEqual(["Query 2"]);
    requestCloseTab(b);
    confirmPendingClose();
    await vi.waitFor(() => expect(tabs()).toEqual([]));
  });

  it("close others counts the dirty tabs it would close, not the one it keeps", () => {
    const s = tabStore.getState();
    const a = s.openQueryTab("c1");
    const b = s.openQueryTab("c2");
    const c = s.openQueryTab("c1");
    [a, b, c].forEach(dirty);
    requestCloseOthers(b);
    expect(pending()?.count).toBe(2);
    cancelPendingClose();
    expect(tabs()).toEqual(["Query 1", "Query 1", "Query 2"]);
  });

  it("a running statement is cancelled with its token before its tab closes", async () => {
    const id = tabStore.getState().openQueryTab("c1");
    tabStore.getState().updateQueryTab(id, { isRunning: true, queryToken: "tok-1" });
    let openWhenCancelled: boolean | undefined;
    bridge.on("cancel_query", () => {
      openWhenCancelled = tabStore.getState().tabs.some((t) => t.id === id);
      return true;
    });
    requestCloseTab(id);
    await vi.waitFor(() => expect(tabs()).toEqual([]));
    expect(bridge.calls).toEqual([{ name: "cancel_query", args: { queryToken: "tok-1" } }]);
    expect(openWhenCancelled).toBe(true);
  });

  it("disconnect with dirty tabs asks; confirmed, it closes only that connection's tabs and reports it", async () => {
    const profile = { id: "c1", name: "local db" } as ConnectionProfile;
    connectionStore.setState({
      profiles: [profile],
      connectedIds: new Set(["c1"]),
      activeConnectionId: "c1",
    });
    const s = tabStore.getState();
    dirty(s.openQueryTab("c1"));
    s.openQueryTab("c2");
    requestDisconnect(profile);
    expect(bridge.names()).toEqual([]);
    cancelPendingClose();
    expect(connectionStore.getState().connectedIds.has("c1")).toBe(true);
    requestDisconnect(profile);
    confirmPendingClose();
    await vi.waitFor(() => expect(tabs()).toEqual(["Query 1"]));
    expect(tabStore.getState().tabs[0].connectionId).toBe("c2");
    expect(connectionStore.getState()).toMatchObject({ activeConnectionId: "c1" });
    expect(toastStore.getState().toasts.at(-1)).toMatchObject({
      title: "Disconnected from local db",
      variant: "info",
    });
  });
});

describe("the window's close", () => {
  it("closes at once with nothing unsaved; asks for the dirty query tabs of every connection, and only Close closes", async () => {
    const s = tabStore.getState();
    const a = s.openQueryTab("c1");
    s.openDataTab("c1", ["t"], "t", "table");
    expect(requestCloseWindow()).toBe("close");
    expect(pending()).toBeNull();
    const b = s.openQueryTab("c2");
    [a, b].forEach(dirty);
    bridge.on("window_close", () => true);
    expect(requestCloseWindow()).toBe("ask");
    expect(pending()?.count).toBe(2);
    cancelPendingClose();
    expect(bridge.names()).not.toContain("window_close");
    expect(requestCloseWindow()).toBe("ask");
    confirmPendingClose();
    await vi.waitFor(() => expect(bridge.names()).toContain("window_close"));
    expect(tabs()).toHaveLength(3);
  });
});
