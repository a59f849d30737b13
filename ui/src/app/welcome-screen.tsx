import { KeyRound, Plus, Radar } from "lucide-react";
import { useStore } from "zustand";
import { toAppError } from "../api/client";
import type { ConnectionProfile } from "../api/types";
import { ColorDot } from "../components/color-dot";
import { EngineIcon } from "../components/engine-icon";
import { Button } from "../components/ui/button";
import { connectionStore } from "../stores/connection-store";
import { toast } from "../stores/toast-store";
import { recentProfiles } from "./frame-logic";
import { useConnectionDialogs } from "./use-connection-dialogs";

async function connectRecent(profile: ConnectionProfile) {
  const store = connectionStore.getState();
  store.setActive(profile.id);
  try {
    await store.connect(profile.id);
  } catch (e) {
    toast.danger(`Could not connect to ${profile.name}`, toAppError(e).message);
  }
}

export function WelcomeScreen() {
  const profiles = useStore(connectionStore, (s) => s.profiles);
  const { dialogs, openConnection, openDiscovery } = useConnectionDialogs();
  const recent = recentProfiles(profiles);
  return (
    <div className="flex min-h-0 flex-1 overflow-y-auto" data-testid="welcome-screen">
      <div className="m-auto flex w-full max-w-xl flex-col gap-6 px-6 py-10">
        <div className="flex flex-col items-start gap-3">
          <img src="/quorvane-mark.svg" alt="" width={56} height={56} />
          <h1 className="text-xl font-semibold">Quorvane</h1>
          <p className="text-sm text-muted-foreground">
            A calm, fast database client for PostgreSQL, MySQL/MariaDB, SQLite, Redis/Valkey,
            MongoDB, and ClickHouse — running entirely on your machine.
          </p>
        </div>
        <div className="flex gap-2">
          <Button variant="primary" size="lg" onClick={() => openConnection(null)}>
            <Plus size={15} aria-hidden />
            New Connection
          </Button>
          <Button variant="outline" size="lg" onClick={openDiscovery}>
            <Radar size={15} aria-hidden />
            Discover
          </Button>
        </div>
        {recent.length > 0 && (
          <section className="flex flex-col gap-2">
            <h2 className="text-2xs font-semibold uppercase tracking-wider text-subtle-foreground">
              Recent connections
            </h2>
            <ul
              className="flex flex-col overflow-hidden rounded-lg border border-border-subtle"
              data-testid="recent-list"
            >
              {recent.map((p) => (
                <li key={p.id} className="border-b border-border-subtle last:border-b-0">
                  <button
                    type="button"
                    onClick={() => void connectRecent(p)}
                    className="flex w-full items-center gap-2.5 px-3 py-2 text-left text-sm hover:bg-surface-raised"
                    data-testid="recent-row"
                  >
                    <ColorDot color={p.color} />
                    <EngineIcon
                      engine={p.target.engine}
                      size={14}
                      className="text-muted-foreground"
                    />
                    <span className="min-w-0 flex-1 truncate">{p.name}</span>
                    <span className="font-mono text-2xs text-subtle-foreground">
                      {p.target.engine}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}
        <div className="flex items-start gap-2.5 rounded-lg border border-border-subtle bg-surface p-3 text-xs text-muted-foreground">
          <KeyRound size={15} className="mt-0.5 shrink-0 text-success" aria-hidden />
          <p>
            Passwords and API keys are stored only in your operating system's keychain — never in a
            plaintext file. Connection details you configure (host, port, environment, etc.) live in
            a local SQLite file on this machine.
          </p>
        </div>
      </div>
      {dialogs}
    </div>
  );
}
