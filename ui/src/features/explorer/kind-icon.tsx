import {
  Boxes,
  Eye,
  FolderTree,
  Hash,
  Key,
  ListTree,
  SquareFunction,
  Table,
  type LucideIcon,
} from "lucide-react";
import type { ObjectKind } from "../../api/types";

const ICONS: Partial<Record<ObjectKind, LucideIcon>> = {
  namespace: FolderTree,
  schema: FolderTree,
  key_namespace: FolderTree,
  table: Table,
  view: Eye,
  collection: Boxes,
  function: SquareFunction,
  column: Hash,
  index: ListTree,
  key: Key,
};

export function KindIcon(props: { kind: ObjectKind; size?: number; className?: string }) {
  const Icon = ICONS[props.kind] ?? Table;
  return <Icon size={props.size ?? 14} className={props.className} aria-hidden />;
}
