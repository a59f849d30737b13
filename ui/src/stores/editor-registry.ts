// The selection and cursor of each query tab's editor, for readers outside the tab's own
// module (the bottom panel's Explain). The editor's module registers while it is mounted;
// this module stays free of the editor so the start-up script does not pull it in.
import type { EditorSnapshot } from "../lib/statement-at-cursor";

const readers = new Map<string, () => EditorSnapshot | null>();

export function registerEditor(tabId: string, read: () => EditorSnapshot | null): () => void {
  readers.set(tabId, read);
  return () => {
    if (readers.get(tabId) === read) readers.delete(tabId);
  };
}

export function editorSnapshot(tabId: string): EditorSnapshot | null {
  return readers.get(tabId)?.() ?? null;
}
