import { create } from "zustand";
import { aiApi, settingsApi } from "../api/commands";
import { toAppError } from "../api/client";
import type { AiSettings, AppSettings } from "../api/types";
import { toast } from "./toast-store";

// The back end's defaults of the same preferences.
export const DEFAULT_APP_SETTINGS: AppSettings = {
  theme: "dark",
  defaultRowLimit: 500,
  queryTimeoutMs: 30000,
};
export const DEFAULT_AI_SETTINGS: AiSettings = {
  provider: "mock",
  baseUrl: "",
  model: "",
  hasApiKey: false,
};

interface SettingsState {
  appSettings: AppSettings;
  aiSettings: AiSettings;
  appVersion: string;
  loaded: boolean;
  load: () => Promise<void>;
  saveAppSettings: (settings: AppSettings) => Promise<void>;
  saveAiSettings: (settings: AiSettings, apiKey?: string | null) => Promise<void>;
}

export const settingsStore = create<SettingsState>()((set) => ({
  appSettings: DEFAULT_APP_SETTINGS,
  aiSettings: DEFAULT_AI_SETTINGS,
  appVersion: "",
  loaded: false,

  load: async () => {
    try {
      const [appSettings, aiSettings, appVersion] = await Promise.all([
        settingsApi.get(),
        aiApi.getSettings(),
        settingsApi.version(),
      ]);
      set({ appSettings, aiSettings, appVersion, loaded: true });
    } catch (e) {
      toast.danger("Could not load settings", toAppError(e).message);
      set({ loaded: true });
    }
  },

  saveAppSettings: async (settings) => {
    await settingsApi.save(settings);
    set({ appSettings: settings });
  },

  saveAiSettings: async (settings, apiKey) => {
    const { provider, baseUrl, model } = settings;
    await aiApi.saveSettings({ provider, baseUrl, model }, apiKey ?? null);
    set({ aiSettings: { ...settings, hasApiKey: apiKey ? true : settings.hasApiKey } });
  },
}));
