import { Database, Eye, Table, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { ColorDot } from "../components/color-dot";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  openContextMenuFromKeyboard,
} from "../components/ui/context-menu";
import { classNames } from "../lib/theme";
import { connectionStore } from "../stores/connection-store";
import { tabStore, type Tab } from "../stores/tab-store";
import { requestCloseOthers, requestCloseTab } from "./tab-actions";

const KIND_ICONS = { query: Database, data: Table, structure: Eye } as const;

// Lines and pages of a wheel in pixels, for wheels that count in those.
const WHEEL_LINE_PX = 16;

export function TabStrip() {
  const tabs = useStore(tabStore, (s) => s.tabs);
  const activeId = useStore(tabStore, (s) => s.activeTabId);
  const stripRef = useRef<HTMLDivElement>(null);

  // The strip has no scroll bar: an upright wheel turns it sideways.
  useEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY === 0 || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
      if (strip.scrollWidth <= strip.clientWidth) return;
      const unit =
        e.deltaMode === WheelEvent.DOM_DELTA_LINE
          ? WHEEL_LINE_PX
          : e.deltaMode === WheelEvent.DOM_DELTA_PAGE
            ? strip.clientWidth
            : 1;
      strip.scrollLeft += e.deltaY * unit;
      e.preventDefault();
    };
    strip.addEventListener("wheel", onWheel, { passive: false });
    return () => strip.removeEventListener("wheel", onWheel);
  }, []);

  // The active tab is always in sight, however it became active, and whatever narrows the
  // strip (the AI column opening, the window).
  useEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const reveal = () =>
      strip
        .querySelector<HTMLElement>('[data-testid="tab"][data-active="true"]')
        ?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    reveal();
    let width = strip.clientWidth;
    const observer = new ResizeObserver(() => {
      if (strip.clientWidth === width) return;
      width = strip.clientWidth;
      reveal();
    });
    observer.observe(strip);
    return () => observer.disconnect();
  }, [activeId, tabs.length]);

  return (
    <div
      ref={stripRef}
      role="tablist"
      aria-label="Open tabs"
      className="flex h-9 shrink-0 overflow-x-auto border-b border-border-subtle bg-surface [scrollbar-width:none] [&::-webkit-scrollbar]:hidden"
    >
      {tabs.map((t) => (
        <TabItem key={t.id} tab={t} active={t.id === activeId} />
      ))}
    </div>
  );
}

function TabItem({ tab, active }: { tab: Tab; active: boolean }) {
  const color = useStore(
    connectionStore,
    (s) => s.profiles.find((p) => p.id === tab.connectionId)?.color,
  );
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const renameRequested = useRef(false);
  const Icon = KIND_ICONS[tab.kind];

  const finish = (keep: boolean) => {
    setEditing(false);
    const title = draft.trim();
    if (keep && title !== "") tabStore.getState().renameTab(tab.id, title);
  };
  const startRename = () => {
    setDraft(tab.title);
    setEditing(true);
  };

  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>
        <div
          role="tab"
          tabIndex={0}
          aria-selected={active}
          title={tab.title}
          onClick={() => tabStore.getState().setActiveTab(tab.id)}
          onDoubleClick={startRename}
          onKeyDown={(e) => {
            if (editing) return;
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              tabStore.getState().setActiveTab(tab.id);
            } else if (e.key === "F2") {
              startRename();
            } else openContextMenuFromKeyboard(e);
          }}
          className={classNames(
            "group flex max-w-[220px] shrink-0 cursor-default items-center gap-1.5 border-r border-border-subtle px-3 text-xs",
            active
              ? "bg-background text-foreground"
              : "bg-surface text-muted-foreground hover:text-foreground",
          )}
          data-testid="tab"
          data-active={active ? "true" : undefined}
        >
          {color !== undefined && <ColorDot color={color} />}
          <Icon size={13} className="shrink-0" aria-hidden />
          {editing ? (
            <input
              autoFocus
              value={draft}
              aria-label="Tab title"
              onChange={(e) => setDraft(e.target.value)}
              onClick={(e) => e.stopPropagation()}
              onDoubleClick={(e) => e.stopPropagation()}
              onBlur={() => finish(true)}
              onKeyDown={(e) => {
                e.stopPropagation();
                if (e.key === "Enter") finish(true);
                else if (e.key === "Escape") finish(false);
              }}
              className="h-6 w-32 rounded-sm border border-border bg-surface px-1 text-xs text-foreground"
            />
          ) : (
            <span className="min-w-0 truncate">{tab.title}</span>
          )}
          {tab.kind === "query" && tab.isDirty && (
            <span
              className="h-1.5 w-1.5 shrink-0 rounded-full bg-accent"
              aria-label="Unsaved text"
              data-testid="dirty-dot"
            />
          )}
          <button
            type="button"
            aria-label={`Close ${tab.title}`}
            onClick={(e) => {
              e.stopPropagation();
              requestCloseTab(tab.id);
            }}
            className="ml-0.5 rounded-sm p-0.5 opacity-0 hover:bg-surface-raised group-hover:opacity-100 focus-visible:opacity-100 group-focus-within:opacity-100"
          >
            <X size={12} aria-hidden />
          </button>
        </div>
      </ContextMenuTrigger>
      <ContextMenuContent
        onCloseAutoFocus={(e) => {
          // The rename field takes the focus; handing it back to the tab would end the edit.
          if (renameRequested.current) e.preventDefault();
          renameRequested.current = false;
        }}
      >
        <ContextMenuItem
          onSelect={() => {
            renameRequested.current = true;
            startRename();
          }}
        >
          Rename
        </ContextMenuItem>
        <ContextMenuItem onSelect={() => tabStore.getState().duplicateTab(tab.id)}>
          Duplicate
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem onSelect={() => requestCloseTab(tab.id)}>Close</ContextMenuItem>
        <ContextMenuItem onSelect={() => requestCloseOthers(tab.id)}>Close others</ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}
