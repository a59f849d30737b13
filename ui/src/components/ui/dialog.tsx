import { X } from "lucide-react";
import { Dialog } from "radix-ui";
import { useLayoutEffect, useRef, type ComponentPropsWithoutRef, type ReactNode } from "react";
import { classNames } from "../../lib/theme";

const WIDTHS = { sm: "max-w-sm", md: "max-w-lg", lg: "max-w-2xl" } as const;

export interface ModalDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  size?: keyof typeof WIDTHS;
  className?: string;
  children: ReactNode;
}

// Escape, the close button and the backdrop all report through onOpenChange; the owner decides.
export function ModalDialog({
  open,
  onOpenChange,
  size = "md",
  className,
  children,
}: ModalDialogProps) {
  // Dialogs here are opened from state, not from a trigger the primitive knows, so the element
  // that had the focus is remembered to get it back on close.
  const returnFocus = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open && document.activeElement instanceof HTMLElement)
      returnFocus.current = document.activeElement;
  }, [open]);
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 animate-fade-in bg-black/50" />
        <Dialog.Content
          aria-describedby={undefined}
          onCloseAutoFocus={(event) => {
            const target = returnFocus.current;
            returnFocus.current = null;
            if (target?.isConnected) {
              event.preventDefault();
              target.focus();
            }
          }}
          className={classNames(
            "fixed left-1/2 top-1/2 z-50 w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 animate-scale-in",
            "rounded-lg border border-border bg-surface-raised text-foreground shadow-elevated",
            WIDTHS[size],
            className,
          )}
        >
          {children}
          <Dialog.Close
            className="absolute right-3 top-3 rounded-sm p-0.5 text-muted-foreground hover:text-foreground"
            aria-label="Close"
          >
            <X size={16} aria-hidden />
            <span className="sr-only">Close</span>
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function DialogHeader({ className, ...props }: ComponentPropsWithoutRef<"div">) {
  return (
    <div
      className={classNames(
        "flex flex-col gap-1 border-b border-border-subtle px-5 py-4",
        className,
      )}
      {...props}
    />
  );
}

export function DialogTitle({
  className,
  ...props
}: ComponentPropsWithoutRef<typeof Dialog.Title>) {
  return (
    <Dialog.Title
      className={classNames("text-sm font-semibold text-foreground", className)}
      {...props}
    />
  );
}

export function DialogDescription({
  className,
  ...props
}: ComponentPropsWithoutRef<typeof Dialog.Description>) {
  return (
    <Dialog.Description
      className={classNames("text-xs text-muted-foreground", className)}
      {...props}
    />
  );
}

export function DialogFooter({ className, ...props }: ComponentPropsWithoutRef<"div">) {
  return (
    <div
      className={classNames(
        "flex flex-row items-center justify-end gap-2 border-t border-border-subtle px-5 py-3.5",
        className,
      )}
      {...props}
    />
  );
}
