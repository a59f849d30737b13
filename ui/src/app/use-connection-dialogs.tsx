// The connection and discovery dialogs as the sidebar and the welcome screen both own them.
import { useState } from "react";
import type { ConnectionProfile } from "../api/types";
import { toast } from "../stores/toast-store";
import { ConnectionDialog } from "../features/connection-dialog/connection-dialog";
import type { ConnectionPrefill } from "../lib/connection-draft";
import { DiscoveryDialog } from "../features/discovery/discovery-dialog";
import { autoConnectDiscovered } from "./frame-logic";

export function useConnectionDialogs() {
  const [open, setOpen] = useState<"connection" | "discovery" | null>(null);
  const [editing, setEditing] = useState<ConnectionProfile | null>(null);
  const [prefill, setPrefill] = useState<ConnectionPrefill | null>(null);

  const openConnection = (
    profile: ConnectionProfile | null,
    fill: ConnectionPrefill | null = null,
  ) => {
    setEditing(profile);
    setPrefill(fill);
    setOpen("connection");
  };

  const onPick = async (fill: ConnectionPrefill) => {
    setOpen(null);
    const outcome = await autoConnectDiscovered(fill);
    if (outcome.ok) {
      toast.success(`Connected to ${outcome.profile.name}`);
      return;
    }
    if (outcome.reason !== null)
      toast.info("Couldn't auto-connect", `${outcome.reason} — review the details below.`);
    openConnection(null, fill);
  };

  const dialogs = (
    <>
      <ConnectionDialog
        open={open === "connection"}
        onOpenChange={(o) => setOpen(o ? "connection" : null)}
        profile={editing}
        prefill={prefill}
      />
      <DiscoveryDialog
        open={open === "discovery"}
        onOpenChange={(o) => setOpen(o ? "discovery" : null)}
        onPick={(f) => void onPick(f)}
      />
    </>
  );

  return { dialogs, openConnection, openDiscovery: () => setOpen("discovery") };
}
