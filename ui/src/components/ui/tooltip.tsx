import { Tooltip } from "radix-ui";
import type { ComponentPropsWithoutRef, ReactElement } from "react";
import { classNames } from "../../lib/theme";

export const TOOLTIP_DELAY_MS = 400;

export function TooltipProvider(props: { children: React.ReactNode }) {
  return <Tooltip.Provider delayDuration={TOOLTIP_DELAY_MS}>{props.children}</Tooltip.Provider>;
}

export function TooltipContent({
  className,
  sideOffset = 6,
  ...props
}: ComponentPropsWithoutRef<typeof Tooltip.Content>) {
  return (
    <Tooltip.Portal>
      <Tooltip.Content
        sideOffset={sideOffset}
        className={classNames(
          "z-50 animate-fade-in rounded-sm border border-border bg-surface-raised px-2 py-1 text-2xs text-foreground shadow-popover",
          className,
        )}
        {...props}
      />
    </Tooltip.Portal>
  );
}

export function WithTooltip(props: {
  text: string;
  side?: "top" | "right" | "bottom" | "left";
  children: ReactElement;
}) {
  return (
    <Tooltip.Root delayDuration={TOOLTIP_DELAY_MS}>
      <Tooltip.Trigger asChild>{props.children}</Tooltip.Trigger>
      <TooltipContent side={props.side ?? "top"}>{props.text}</TooltipContent>
    </Tooltip.Root>
  );
}
