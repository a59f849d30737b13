import { ContextMenu as Menu } from "radix-ui";
import type { ComponentPropsWithoutRef, KeyboardEvent } from "react";
import { classNames } from "../../lib/theme";
import {
  MENU_ITEM,
  MENU_ITEM_DESTRUCTIVE,
  MENU_LABEL,
  MENU_PANEL,
  MENU_SEPARATOR,
} from "./menu-styles";

export const ContextMenu = Menu.Root;
export const ContextMenuTrigger = Menu.Trigger;

// The menu key and Shift+F10 open a context menu at the focused element: not every web view
// turns them into a contextmenu event by itself.
export function openContextMenuFromKeyboard(event: KeyboardEvent<HTMLElement>): void {
  if (event.key !== "ContextMenu" && !(event.shiftKey && event.key === "F10")) return;
  event.preventDefault();
  const rect = event.currentTarget.getBoundingClientRect();
  event.currentTarget.dispatchEvent(
    new MouseEvent("contextmenu", {
      bubbles: true,
      cancelable: true,
      clientX: rect.left + Math.min(24, rect.width / 2),
      clientY: rect.bottom - 2,
    }),
  );
}

export function ContextMenuContent({
  className,
  ...props
}: ComponentPropsWithoutRef<typeof Menu.Content>) {
  return (
    <Menu.Portal>
      <Menu.Content className={classNames(MENU_PANEL, "min-w-44", className)} {...props} />
    </Menu.Portal>
  );
}

export function ContextMenuItem({
  className,
  destructive,
  ...props
}: ComponentPropsWithoutRef<typeof Menu.Item> & { destructive?: boolean }) {
  return (
    <Menu.Item
      className={classNames(MENU_ITEM, destructive && MENU_ITEM_DESTRUCTIVE, className)}
      {...props}
    />
  );
}

export function ContextMenuSeparator({
  className,
  ...props
}: ComponentPropsWithoutRef<typeof Menu.Separator>) {
  return <Menu.Separator className={classNames(MENU_SEPARATOR, className)} {...props} />;
}

export function ContextMenuLabel({
  className,
  ...props
}: ComponentPropsWithoutRef<typeof Menu.Label>) {
  return <Menu.Label className={classNames(MENU_LABEL, className)} {...props} />;
}
