// Shared look of drop-down and context menus, so the two kinds cannot drift apart.
export const MENU_PANEL =
  "z-50 animate-scale-in overflow-hidden rounded-md border border-border bg-surface-raised p-1 text-foreground shadow-popover";
export const MENU_ITEM =
  "relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none " +
  "data-[highlighted]:bg-accent/15 data-[disabled]:pointer-events-none data-[disabled]:opacity-40";
export const MENU_ITEM_DESTRUCTIVE = "text-danger data-[highlighted]:bg-danger/10";
export const MENU_LABEL = "px-2 py-1.5 text-2xs font-medium text-subtle-foreground";
export const MENU_SEPARATOR = "-mx-1 my-1 h-px bg-border-subtle";
