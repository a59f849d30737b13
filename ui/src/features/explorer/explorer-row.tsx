import { ChevronRight } from "lucide-react";
import { Fragment } from "react";
import type { EngineKind, ExplorerNode } from "../../api/types";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  openContextMenuFromKeyboard,
} from "../../components/ui/context-menu";
import { Spinner } from "../../components/ui/spinner";
import { classNames } from "../../lib/theme";
import { connectionStore } from "../../stores/connection-store";
import { tabStore } from "../../stores/tab-store";
import { toast } from "../../stores/toast-store";
import { metadataSuffix, newQueryFor, nodeMenuItems } from "./explorer-logic";
import { KindIcon } from "./kind-icon";

// Chevron, kind icon, name, suffix.
const ROW_COLUMNS = "14px 13px minmax(0, max-content) minmax(0, 1fr)";

export interface ExplorerRowProps {
  node: ExplorerNode;
  path: string[];
  depth: number;
  connectionId: string;
  expanded: boolean;
  loading: boolean;
  onToggle: () => void;
  onRefresh: () => void;
}

function profileDatabase(
  connectionId: string,
): { engine: EngineKind; database: string | null } | null {
  const profile = connectionStore.getState().profileById(connectionId);
  if (!profile) return null;
  const t = profile.target;
  return {
    engine: t.engine,
    database: t.engine === "postgres" || t.engine === "mysql" ? t.database : null,
  };
}

export function ExplorerRow({
  node,
  path,
  depth,
  connectionId,
  expanded,
  loading,
  onToggle,
  onRefresh,
}: ExplorerRowProps) {
  const suffix = metadataSuffix(node);
  const items = nodeMenuItems(node.kind, node.hasChildren);
  const tabs = tabStore.getState;

  const act = {
    "open-data": () => tabs().openDataTab(connectionId, path, node.name, node.kind),
    "view-structure": () => tabs().openStructureTab(connectionId, path, node.name, node.kind),
    "new-query": () => {
      const info = profileDatabase(connectionId);
      const q = newQueryFor(node, path, info?.engine ?? "sqlite", info?.database ?? null);
      tabs().openQueryTab(connectionId, { title: node.name, sql: q.sql, database: q.database });
    },
    "copy-name": () => {
      void navigator.clipboard?.writeText(node.qualifiedName).catch(() => undefined);
      toast.success("Copied qualified name", node.qualifiedName);
    },
    refresh: onRefresh,
  } as const;
  const LABELS = {
    "open-data": "Open Data",
    "view-structure": "View Structure",
    "new-query": "New Query",
    "copy-name": "Copy Qualified Name",
    refresh: "Refresh",
  } as const;

  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>
        <button
          type="button"
          role="treeitem"
          aria-expanded={node.hasChildren ? expanded : undefined}
          aria-level={depth + 1}
          title={node.qualifiedName}
          onClick={onToggle}
          onKeyDown={openContextMenuFromKeyboard}
          className={classNames(
            "grid h-[26px] w-full items-center gap-1.5 pr-2 text-left text-xs text-foreground hover:bg-surface-raised",
            "data-[state=open]:bg-surface-raised",
          )}
          // The name takes the room it needs first (cut only when it alone is wider than the
          // row); a suffix (a column's type) gets what is left and is cut instead.
          style={{ paddingLeft: 6 + 14 * depth, gridTemplateColumns: ROW_COLUMNS }}
          data-testid="explorer-row"
        >
          <span className="flex w-3.5 shrink-0 items-center justify-center text-muted-foreground">
            {node.hasChildren ? (
              loading ? (
                <Spinner size={12} />
              ) : (
                <ChevronRight
                  size={13}
                  className={classNames("transition-transform", expanded && "rotate-90")}
                  aria-hidden
                />
              )
            ) : null}
          </span>
          <KindIcon kind={node.kind} size={13} className="shrink-0 text-muted-foreground" />
          <span className="min-w-0 truncate" data-testid="explorer-name">
            {node.name}
          </span>
          {suffix !== null && (
            <span
              className="min-w-0 truncate text-right text-2xs text-subtle-foreground"
              title={suffix}
              data-testid="explorer-suffix"
            >
              {suffix}
            </span>
          )}
        </button>
      </ContextMenuTrigger>
      <ContextMenuContent>
        {items.map((item) => (
          <Fragment key={item}>
            {item === "refresh" && <ContextMenuSeparator />}
            <ContextMenuItem onSelect={act[item]}>{LABELS[item]}</ContextMenuItem>
          </Fragment>
        ))}
      </ContextMenuContent>
    </ContextMenu>
  );
}
