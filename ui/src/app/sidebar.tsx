import { Ellipsis, PanelLeftClose, PanelLeftOpen, Plus, Radar, Settings } from "lucide-react";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import type { ConnectionProfile } from "../api/types";
import { toAppError } from "../api/client";
import { ColorDot } from "../components/color-dot";
import { EngineIcon } from "../components/engine-icon";
import { ListingError } from "../components/listing-error";
import { Button } from "../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "../components/ui/dropdown-menu";
import { Spinner } from "../components/ui/spinner";
import { WithTooltip } from "../components/ui/tooltip";
import { classNames } from "../lib/theme";
import { connectionStore } from "../stores/connection-store";
import { layoutStore } from "../stores/layout-store";
import { tabStore } from "../stores/tab-store";
import { toast } from "../stores/toast-store";
import { SchemaExplorer } from "../features/explorer/schema-explorer";
import { schemaNote } from "./frame-logic";
import { requestDisconnect } from "./tab-actions";
import { useConnectionDialogs } from "./use-connection-dialogs";
import { SettingsDialog } from "../features/settings/settings-dialog";

async function connectFromSidebar(profile: ConnectionProfile) {
  const store = connectionStore.getState();
  store.setActive(profile.id);
  if (store.connectedIds.has(profile.id)) return;
  try {
    await store.connect(profile.id);
    toast.success(`Connected to ${profile.name}`);
  } catch (e) {
    toast.danger(`Could not connect to ${profile.name}`, toAppError(e).message);
  }
}

export async function loadProfiles() {
  await connectionStore.getState().load();
  const error = connectionStore.getState().error;
  if (error) toast.danger("Could not load connections", error.message);
}

export function Sidebar(props: { collapsed: boolean }) {
  const { collapsed } = props;
  const profiles = useStore(connectionStore, (s) => s.profiles);
  const loadError = useStore(connectionStore, (s) => s.error);
  const loaded = useStore(connectionStore, (s) => s.loaded);
  const connectedIds = useStore(connectionStore, (s) => s.connectedIds);
  const connectingIds = useStore(connectionStore, (s) => s.connectingIds);
  const activeId = useStore(connectionStore, (s) => s.activeConnectionId);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const { dialogs, openConnection, openDiscovery } = useConnectionDialogs();

  useEffect(() => {
    void loadProfiles();
  }, []);

  const active = profiles.find((p) => p.id === activeId);
  const showTree = active !== undefined && connectedIds.has(active.id);

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="sidebar">
      <div className="flex h-11 shrink-0 items-center gap-2 border-b border-border-subtle px-3">
        <img src="/quorvane-mark.svg" alt="" width={20} height={20} className="shrink-0" />
        {!collapsed && <span className="flex-1 truncate text-sm font-semibold">Quorvane</span>}
        {!collapsed && (
          <WithTooltip text="Settings">
            <Button
              variant="ghost"
              size="icon"
              aria-label="Settings"
              onClick={() => setSettingsOpen(true)}
            >
              <Settings size={15} aria-hidden />
            </Button>
          </WithTooltip>
        )}
        <WithTooltip
          text={collapsed ? "Expand sidebar" : "Collapse sidebar"}
          side={collapsed ? "right" : "top"}
        >
          <Button
            variant="ghost"
            size="icon"
            aria-label={collapsed ? "Expand sidebar" : "Collapse sidebar"}
            onClick={() => layoutStore.getState().toggleSidebar()}
            className={collapsed ? "-ml-1" : undefined}
          >
            {collapsed ? (
              <PanelLeftOpen size={15} aria-hidden />
            ) : (
              <PanelLeftClose size={15} aria-hidden />
            )}
          </Button>
        </WithTooltip>
      </div>

      <div
        className={classNames(
          "flex shrink-0 flex-col overflow-y-auto py-2",
          !collapsed && "max-h-[40%]",
        )}
      >
        {collapsed ? (
          <div className="flex justify-center pb-1">
            <WithTooltip text="Add connection" side="right">
              <Button
                variant="ghost"
                size="icon"
                aria-label="Add connection"
                onClick={() => openConnection(null)}
              >
                <Plus size={15} aria-hidden />
              </Button>
            </WithTooltip>
          </div>
        ) : (
          <div className="flex items-center gap-1 px-3 pb-1">
            <span className="flex-1 text-2xs font-semibold uppercase tracking-wider text-subtle-foreground">
              Connections
            </span>
            <WithTooltip text="Discover databases on a host">
              <Button
                variant="ghost"
                size="icon"
                aria-label="Discover databases on a host"
                onClick={openDiscovery}
              >
                <Radar size={14} aria-hidden />
              </Button>
            </WithTooltip>
            <WithTooltip text="Add connection">
              <Button
                variant="ghost"
                size="icon"
                aria-label="Add connection"
                onClick={() => openConnection(null)}
              >
                <Plus size={15} aria-hidden />
              </Button>
            </WithTooltip>
          </div>
        )}
        <ul className="flex flex-col gap-px px-1.5" data-testid="connection-list">
          {profiles.map((p) => (
            <ConnectionRow
              key={p.id}
              profile={p}
              collapsed={collapsed}
              active={p.id === activeId}
              connected={connectedIds.has(p.id)}
              connecting={connectingIds.has(p.id)}
              onEdit={() => openConnection(p)}
            />
          ))}
        </ul>
        {!collapsed &&
          loaded &&
          (loadError ? (
            <ListingError error={loadError} testId="connections-error" />
          ) : (
            profiles.length === 0 && (
              <p className="px-3 py-2 text-xs text-muted-foreground">No connections yet.</p>
            )
          ))}
      </div>

      {!collapsed && (
        <div className="flex min-h-0 flex-1 flex-col border-t border-border-subtle">
          {showTree ? (
            <SchemaExplorer key={active.id} connectionId={active.id} />
          ) : (
            <p
              className="m-auto px-4 text-center text-xs text-muted-foreground"
              data-testid="schema-note"
            >
              {schemaNote(
                active !== undefined,
                active !== undefined && connectingIds.has(active.id),
              )}
            </p>
          )}
        </div>
      )}
      <SettingsDialog open={settingsOpen} onOpenChange={setSettingsOpen} />
      {dialogs}
    </div>
  );
}

function ConnectionRow(props: {
  profile: ConnectionProfile;
  collapsed: boolean;
  active: boolean;
  connected: boolean;
  connecting: boolean;
  onEdit: () => void;
}) {
  const { profile, collapsed, active, connected, connecting } = props;
  const [menuOpen, setMenuOpen] = useState(false);
  const rowButton = (
    <button
      type="button"
      onClick={() => void connectFromSidebar(profile)}
      aria-label={collapsed ? profile.name : undefined}
      aria-current={active ? "true" : undefined}
      className={classNames(
        "flex h-7 min-w-0 flex-1 items-center gap-2 rounded-md px-1.5 text-left text-xs text-foreground",
        collapsed && "justify-center",
      )}
      data-testid="connection-row"
    >
      <ColorDot color={profile.color} ringed={connected} />
      {!collapsed && (
        <>
          <EngineIcon
            engine={profile.target.engine}
            size={13}
            className="shrink-0 text-muted-foreground"
          />
          <span className="min-w-0 flex-1 truncate">{profile.name}</span>
          {connecting && <Spinner size={12} label={`Connecting to ${profile.name}`} />}
        </>
      )}
    </button>
  );
  return (
    <li
      className={classNames(
        "group flex items-center rounded-md hover:bg-surface-raised",
        active && "bg-accent/10 hover:bg-accent/15",
      )}
      data-active={active ? "true" : undefined}
      data-connected={connected ? "true" : undefined}
    >
      {collapsed ? (
        <WithTooltip text={profile.name} side="right">
          {rowButton}
        </WithTooltip>
      ) : (
        rowButton
      )}
      {!collapsed && (
        <DropdownMenu open={menuOpen} onOpenChange={setMenuOpen}>
          <DropdownMenuTrigger asChild>
            <Button
              variant="ghost"
              size="icon"
              aria-label={`Actions for ${profile.name}`}
              className={classNames(
                "h-6 w-6 opacity-0 group-hover:opacity-100 focus-visible:opacity-100",
                menuOpen && "opacity-100",
              )}
            >
              <Ellipsis size={14} aria-hidden />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuItem onSelect={props.onEdit}>Edit connection</DropdownMenuItem>
            {connected && (
              <DropdownMenuItem onSelect={() => requestDisconnect(profile)}>
                Disconnect
              </DropdownMenuItem>
            )}
            <DropdownMenuItem onSelect={() => tabStore.getState().openQueryTab(profile.id)}>
              New query
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      )}
    </li>
  );
}
