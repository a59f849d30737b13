import { create } from "zustand";
import { settingsApi } from "../api/commands";
import type { ResolvedTheme, ThemePreference } from "../api/types";
import { applyTheme, DARK_QUERY } from "../lib/theme";
import { settingsStore } from "./settings-store";

const THEME_PREFERENCES: readonly ThemePreference[] = ["dark", "light", "system"];

export type BottomTab = "results" | "messages" | "history" | "explain";

export const BOTTOM_PANEL_LIMITS = { min: 120, max: 640 } as const;
export const AI_PANEL_LIMITS = { min: 280, max: 640 } as const;

const clamp = (value: number, limits: { min: number; max: number }) =>
  Math.min(limits.max, Math.max(limits.min, value));

interface LayoutState {
  themePreference: ThemePreference;
  resolvedTheme: ResolvedTheme;
  sidebarCollapsed: boolean;
  bottomPanelCollapsed: boolean;
  bottomPanelHeight: number;
  activeBottomTab: BottomTab;
  aiPanelOpen: boolean;
  aiPanelWidth: number;
  initTheme: () => Promise<void>;
  setThemePreference: (theme: ThemePreference) => void;
  toggleSidebar: () => void;
  toggleBottomPanel: (collapsed?: boolean) => void;
  setBottomPanelHeight: (px: number) => void;
  setActiveBottomTab: (tab: BottomTab) => void;
  toggleAiPanel: (open?: boolean) => void;
  setAiPanelWidth: (px: number) => void;
}

let followingSystem = false;

export const layoutStore = create<LayoutState>()((set, get) => ({
  themePreference: "dark",
  resolvedTheme: "dark",
  sidebarCollapsed: false,
  bottomPanelCollapsed: false,
  bottomPanelHeight: 280,
  activeBottomTab: "results",
  aiPanelOpen: false,
  aiPanelWidth: 360,

  initTheme: async () => {
    let preference: ThemePreference;
    try {
      // The back end keeps whatever text was stored; one this page does not know is the default.
      const stored: string = (await settingsApi.get()).theme;
      preference = THEME_PREFERENCES.find((t) => t === stored) ?? "dark";
    } catch {
      preference = "dark";
    }
    set({ themePreference: preference, resolvedTheme: applyTheme(preference) });
    if (!followingSystem && typeof window.matchMedia === "function") {
      followingSystem = true;
      window.matchMedia(DARK_QUERY).addEventListener("change", () => {
        if (get().themePreference === "system") set({ resolvedTheme: applyTheme("system") });
      });
    }
  },

  setThemePreference: (theme) => {
    set({ themePreference: theme, resolvedTheme: applyTheme(theme) });
    settingsStore.setState((s) => ({ appSettings: { ...s.appSettings, theme } }));
    void settingsApi
      .get()
      .then((saved) => settingsApi.save({ ...saved, theme }))
      .catch(() => undefined);
  },

  toggleSidebar: () => set((s) => ({ sidebarCollapsed: !s.sidebarCollapsed })),
  toggleBottomPanel: (collapsed) =>
    set((s) => ({ bottomPanelCollapsed: collapsed ?? !s.bottomPanelCollapsed })),
  setBottomPanelHeight: (px) => set({ bottomPanelHeight: clamp(px, BOTTOM_PANEL_LIMITS) }),
  setActiveBottomTab: (tab) => set({ activeBottomTab: tab, bottomPanelCollapsed: false }),
  toggleAiPanel: (open) => set((s) => ({ aiPanelOpen: open ?? !s.aiPanelOpen })),
  setAiPanelWidth: (px) => set({ aiPanelWidth: clamp(px, AI_PANEL_LIMITS) }),
}));
