import { create } from "zustand";
import { sshHostsApi } from "../api/commands";
import { toAppError } from "../api/client";
import type { AppError, SshHost } from "../api/types";
import { sortedMerge } from "./sorted-merge";

interface SshHostState {
  hosts: SshHost[];
  loaded: boolean;
  error: AppError | null;
  load: () => Promise<void>;
  save: (host: SshHost, secret?: string | null) => Promise<SshHost>;
  remove: (id: string) => Promise<void>;
  hostById: (id: string | null | undefined) => SshHost | undefined;
}

export const sshHostStore = create<SshHostState>()((set, get) => ({
  hosts: [],
  loaded: false,
  error: null,
  load: async () => {
    try {
      const hosts = await sshHostsApi.list();
      set({ hosts, loaded: true, error: null });
    } catch (e) {
      set({ error: toAppError(e), loaded: true });
    }
  },
  save: async (host, secret) => {
    const saved = await sshHostsApi.save(host, secret ?? null);
    set((s) => ({ hosts: sortedMerge(s.hosts, saved) }));
    return saved;
  },
  remove: async (id) => {
    await sshHostsApi.remove(id);
    set((s) => ({ hosts: s.hosts.filter((h) => h.id !== id) }));
  },
  hostById: (id) => (id ? get().hosts.find((h) => h.id === id) : undefined),
}));
