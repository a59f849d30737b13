import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../api/test-transport";
import { layoutStore } from "./layout-store";
import { settingsStore } from "./settings-store";

const initial = layoutStore.getState();
beforeEach(() => layoutStore.setState(initial, true));

describe("layout clamps", () => {
  it.each([
    ["bottom panel below the minimum", "setBottomPanelHeight", 50, "bottomPanelHeight", 120],
    ["bottom panel above the maximum", "setBottomPanelHeight", 900, "bottomPanelHeight", 640],
    ["bottom panel inside", "setBottomPanelHeight", 300, "bottomPanelHeight", 300],
    ["AI panel below the minimum", "setAiPanelWidth", 100, "aiPanelWidth", 280],
    ["AI panel above the maximum", "setAiPanelWidth", 2000, "aiPanelWidth", 640],
  ] as const)("%s", (_name, action, value, field, expected) => {
    layoutStore.getState()[action](value);
    expect(layoutStore.getState()[field]).toBe(expected);
  });

  it("toggles flip or set; choosing a bottom tab unfolds the panel", () => {
    const s = layoutStore.getState();
    s.toggleBottomPanel();
    expect(layoutStore.getState().bottomPanelCollapsed).toBe(true);
    s.setActiveBottomTab("history");
    expect(layoutStore.getState()).toMatchObject({
      activeBottomTab: "history",
      bottomPanelCollapsed: false,
    });
    s.toggleBottomPanel(false);
    expect(layoutStore.getState().bottomPanelCollapsed).toBe(false);
    s.toggleAiPanel();
    s.toggleSidebar();
    expect(layoutStore.getState()).toMatchObject({ aiPanelOpen: true, sidebarCollapsed: true });
    s.toggleAiPanel(true);
    expect(layoutStore.getState().aiPanelOpen).toBe(true);
  });
});

describe("theme", () => {
  let systemDark = true;
  const listeners: Array<() => void> = [];
  beforeEach(() => {
    vi.stubGlobal("matchMedia", (query: string) => ({
      get matches() {
        return systemDark && query.includes("dark");
      },
      addEventListener: (_: string, fn: () => void) => listeners.push(fn),
    }));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("follows the system only while the preference is system", async () => {
    const bridge = new FakeBridge().on("get_app_settings", () => ({
      theme: "system",
      defaultRowLimit: 500,
      queryTimeoutMs: 30000,
    }));
    systemDark = true;
    await layoutStore.getState().initTheme();
    expect(layoutStore.getState().resolvedTheme).toBe("dark");
    systemDark = false;
    listeners.forEach((fn) => fn());
    expect(layoutStore.getState().resolvedTheme).toBe("light");
    bridge.on("save_app_settings", () => null);
    layoutStore.getState().setThemePreference("dark");
    systemDark = true;
    listeners.forEach((fn) => fn());
    systemDark = false;
    listeners.forEach((fn) => fn());
    expect(layoutStore.getState().resolvedTheme).toBe("dark");
  });

  it("initTheme falls back to dark when the settings cannot be read", async () => {
    new FakeBridge();
    await layoutStore.getState().initTheme();
    expect(layoutStore.getState()).toMatchObject({
      themePreference: "dark",
      resolvedTheme: "dark",
    });
  });

  it.each(["", "neon", "Light"])(
    "initTheme reads a stored theme %j it does not know as dark",
    async (theme) => {
      systemDark = false;
      new FakeBridge().on("get_app_settings", () => ({
        theme,
        defaultRowLimit: 500,
        queryTimeoutMs: 30000,
      }));
      await layoutStore.getState().initTheme();
      expect(layoutStore.getState()).toMatchObject({
        themePreference: "dark",
        resolvedTheme: "dark",
      });
      expect(document.documentElement.style.colorScheme).toBe("dark");
    },
  );

  it("setThemePreference saves the stored settings with only the theme replaced", async () => {
    const stored = { theme: "dark", defaultRowLimit: 123, queryTimeoutMs: 456 };
    const bridge = new FakeBridge()
      .on("get_app_settings", () => stored)
      .on("save_app_settings", () => null);
    layoutStore.getState().setThemePreference("light");
    expect(settingsStore.getState().appSettings.theme).toBe("light");
    await vi.waitFor(() => expect(bridge.names()).toContain("save_app_settings"));
    expect(bridge.calls.at(-1)!.args).toEqual({ settings: { ...stored, theme: "light" } });
  });
});
