// Rules of the frame that need no DOM: the recent list, the schema note, the automatic connect
// of a discovered service and which tabs a close would lose.
import { connectionsApi } from "../api/commands";
import { toAppError } from "../api/client";
import type { ConnectionProfile } from "../api/types";
import { ENGINE_LABELS } from "../lib/labels";
import { connectionStore } from "../stores/connection-store";
import type { Tab } from "../stores/tab-store";
import { draftToProfile, prefillToDraft, type ConnectionPrefill } from "../lib/connection-draft";

export const RECENT_COUNT = 6;

export function recentProfiles(profiles: readonly ConnectionProfile[]): ConnectionProfile[] {
  return [...profiles]
    .sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt))
    .slice(0, RECENT_COUNT);
}

// What the schema area says when it shows no tree. A connect that failed or a disconnect leaves
// the profile active but not connecting, which must not read as a connect under way.
export function schemaNote(activeProfileExists: boolean, connecting: boolean): string {
  if (!activeProfileExists) return "Select or create a connection to browse its schema.";
  return connecting ? "Connecting…" : "Not connected — click the connection to connect.";
}

// Services that connect without a password.
export function autoConnectEligible(prefill: ConnectionPrefill): boolean {
  // A password login would be tried without its password and fail on the server.
  if (prefill.sshTunnel?.auth.kind === "password") return false;
  switch (prefill.engine) {
    case "redis":
      return true;
    case "postgres":
      return prefill.postgresPeerAuth !== null;
    case "mysql":
      return prefill.mysqlPeerAuth !== null;
    default:
      return false;
  }
}

export type AutoConnectOutcome =
  { ok: true; profile: ConnectionProfile } | { ok: false; reason: string | null };

export async function autoConnectDiscovered(
  prefill: ConnectionPrefill,
): Promise<AutoConnectOutcome> {
  if (!autoConnectEligible(prefill)) return { ok: false, reason: null };
  try {
    const draft = prefillToDraft(prefill);
    draft.name = `${ENGINE_LABELS[prefill.engine]} @ ${prefill.host}`;
    const profile = draftToProfile(draft);
    const test = await connectionsApi.test(profile, null);
    if (!test.success) return { ok: false, reason: test.message };
    const store = connectionStore.getState();
    const saved = await store.save(profile, null);
    await store.connect(saved.id);
    store.setActive(saved.id);
    return { ok: true, profile: saved };
  } catch (e) {
    const message = toAppError(e).message;
    return { ok: false, reason: message === "" ? "Auto-connect failed." : message };
  }
}

// Query tabs among `tabs` whose text would be lost by closing them.
export function dirtyTabs(tabs: readonly Tab[]): Tab[] {
  return tabs.filter((t) => t.kind === "query" && t.isDirty);
}

export function closeConfirmationTitle(count: number): string {
  return `Close ${count} tab(s) with unsaved text?`;
}
