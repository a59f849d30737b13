// The state of one explorer: made with the explorer, dropped with it.
import { createStore, type StoreApi } from "zustand/vanilla";
import { schemaApi } from "../../api/commands";
import { toAppError } from "../../api/client";
import type { ExplorerNode } from "../../api/types";
import { EMPTY_EXPLORER, pathKey, type ExplorerState } from "./explorer-logic";

export interface ExplorerStore extends ExplorerState {
  load: (path: string[]) => Promise<void>;
  toggle: (path: string[], node: ExplorerNode) => void;
  reset: () => void;
}

const withKey = (set: ReadonlySet<string>, key: string, on: boolean) => {
  const next = new Set(set);
  if (on) next.add(key);
  else next.delete(key);
  return next;
};

export function createExplorerStore(connectionId: string): StoreApi<ExplorerStore> {
  return createStore<ExplorerStore>()((set, get) => ({
    ...EMPTY_EXPLORER,
    load: async (path) => {
      const key = pathKey(path);
      const top = path.length === 0;
      set((s) => {
        const errors = new Map(s.errors);
        errors.delete(key);
        return {
          loading: withKey(s.loading, key, true),
          errors,
          ...(top ? { topError: null } : {}),
        };
      });
      try {
        const nodes = await schemaApi.browse(connectionId, path);
        set((s) => {
          const children = new Map(s.children);
          children.set(key, nodes);
          return { children, ...(top ? { topLevel: nodes } : {}) };
        });
      } catch (e) {
        const message = toAppError(e).message || "Failed to load.";
        set((s) => {
          const errors = new Map(s.errors);
          errors.set(key, message);
          return { errors, ...(top ? { topError: message } : {}) };
        });
      } finally {
        set((s) => ({ loading: withKey(s.loading, key, false) }));
      }
    },
    toggle: (path, node) => {
      if (!node.hasChildren) return;
      const key = pathKey(path);
      set((s) => ({ expanded: withKey(s.expanded, key, !s.expanded.has(key)) }));
      if (!get().children.has(key)) void get().load(path);
    },
    reset: () => {
      set({ ...EMPTY_EXPLORER });
      void get().load([]);
    },
  }));
}
