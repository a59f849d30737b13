import { Boxes, ChartColumn, Database, HardDrive, Zap, type LucideIcon } from "lucide-react";
import type { EngineKind } from "../api/types";

export const ENGINE_ICONS: Readonly<Record<EngineKind, LucideIcon>> = {
  postgres: Database,
  mysql: Database,
  sqlite: HardDrive,
  redis: Zap,
  mongodb: Boxes,
  clickhouse: ChartColumn,
};

export function EngineIcon(props: {
  engine: EngineKind;
  size?: number;
  color?: string;
  className?: string;
}) {
  const Icon = ENGINE_ICONS[props.engine];
  return (
    <Icon
      size={props.size ?? 14}
      color={props.color ?? "currentColor"}
      className={props.className}
      aria-hidden
    />
  );
}
