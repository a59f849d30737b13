import type { HTMLAttributes } from "react";
import { classNames } from "../../lib/theme";

export type BadgeVariant = "neutral" | "accent" | "danger" | "warning" | "success" | "outline";

const VARIANTS: Record<BadgeVariant, string> = {
  neutral: "bg-border-subtle text-muted-foreground",
  accent: "bg-accent/15 text-accent",
  danger: "bg-danger/15 text-danger",
  warning: "bg-warning/15 text-warning",
  success: "bg-success/15 text-success",
  outline: "border border-border text-muted-foreground",
};

export function Badge({
  variant = "neutral",
  className,
  ...props
}: HTMLAttributes<HTMLSpanElement> & { variant?: BadgeVariant }) {
  return (
    <span
      className={classNames(
        "inline-flex items-center gap-1 rounded-sm px-1.5 py-0.5 text-2xs font-medium leading-none",
        VARIANTS[variant],
        className,
      )}
      {...props}
    />
  );
}
