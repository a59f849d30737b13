import { create } from "zustand";
import { connectionsApi } from "../api/commands";
import { onConnectionError, toAppError } from "../api/client";
import type {
  AppError,
  ConnectionDiagnostics,
  ConnectionProfile,
  ConnectionSecretInput,
} from "../api/types";
import { sortedMerge } from "./sorted-merge";

interface ConnectionState {
  profiles: ConnectionProfile[];
  connectedIds: Set<string>;
  connectingIds: Set<string>;
  activeConnectionId: string | null;
  loaded: boolean;
  error: AppError | null;
  load: () => Promise<void>;
  save: (
    profile: ConnectionProfile,
    secret?: ConnectionSecretInput | null,
  ) => Promise<ConnectionProfile>;
  remove: (id: string) => Promise<void>;
  connect: (id: string) => Promise<ConnectionDiagnostics>;
  disconnect: (id: string) => Promise<void>;
  recheck: (id: string) => Promise<void>;
  setActive: (id: string | null) => void;
  profileById: (id: string | null | undefined) => ConnectionProfile | undefined;
}

function withId(set: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(set);
  next.add(id);
  return next;
}

function withoutId(set: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(set);
  next.delete(id);
  return next;
}

export const connectionStore = create<ConnectionState>()((set, get) => ({
  profiles: [],
  connectedIds: new Set(),
  connectingIds: new Set(),
  activeConnectionId: null,
  loaded: false,
  error: null,

  load: async () => {
    try {
      const [profiles, ids] = await Promise.all([
        connectionsApi.list(),
        connectionsApi.listConnectedIds(),
      ]);
      set({ profiles, connectedIds: new Set(ids), loaded: true, error: null });
    } catch (e) {
      set({ error: toAppError(e), loaded: true });
    }
  },

  save: async (profile, secret) => {
    const saved = await connectionsApi.save(profile, secret ?? null);
    set((s) => ({ profiles: sortedMerge(s.profiles, saved) }));
    return saved;
  },

  remove: async (id) => {
    await connectionsApi.remove(id);
    set((s) => ({
      profiles: s.profiles.filter((p) => p.id !== id),
      connectedIds: withoutId(s.connectedIds, id),
      activeConnectionId: s.activeConnectionId === id ? null : s.activeConnectionId,
    }));
  },

  connect: async (id) => {
    set((s) => ({ connectingIds: withId(s.connectingIds, id) }));
    try {
      const result = await connectionsApi.connect(id);
      set((s) => ({ connectedIds: withId(s.connectedIds, id) }));
      return result;
    } finally {
      set((s) => ({ connectingIds: withoutId(s.connectingIds, id) }));
    }
  },

  disconnect: async (id) => {
    await connectionsApi.disconnect(id);
    set((s) => ({ connectedIds: withoutId(s.connectedIds, id) }));
  },

  // The back end's word on whether the connection is still open, after a command of it failed
  // with a connection error (a server gone, a tunnel broken).
  recheck: async (id) => {
    let open: boolean;
    try {
      open = await connectionsApi.isConnected(id);
    } catch {
      return;
    }
    set((s) => ({
      connectedIds: open ? withId(s.connectedIds, id) : withoutId(s.connectedIds, id),
    }));
  },

  setActive: (id) => set({ activeConnectionId: id }),

  profileById: (id) => (id ? get().profiles.find((p) => p.id === id) : undefined),
}));

onConnectionError((id) => void connectionStore.getState().recheck(id));
