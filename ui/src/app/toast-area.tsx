import { CircleCheck, CircleX, Info, TriangleAlert, X } from "lucide-react";
import { Toast } from "radix-ui";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { toastStore, type ToastVariant } from "../stores/toast-store";

const LOOK: Record<ToastVariant, { Icon: typeof Info; colour: string }> = {
  info: { Icon: Info, colour: "text-accent" },
  success: { Icon: CircleCheck, colour: "text-success" },
  warning: { Icon: TriangleAlert, colour: "text-warning" },
  danger: { Icon: CircleX, colour: "text-danger" },
};

const openDialog = () => document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;

// Whether a modal dialog is on screen. Dialogs are put straight under the body, so watching the
// body's children is enough.
function useDialogOpen(): boolean {
  const [open, setOpen] = useState(openDialog);
  useEffect(() => {
    const observer = new MutationObserver(() => setOpen(openDialog()));
    observer.observe(document.body, { childList: true });
    return () => observer.disconnect();
  }, []);
  return open;
}

export function ToastArea() {
  const toasts = useStore(toastStore, (s) => s.toasts);
  // A dialog keeps its buttons in its footer (bottom right) and its close button at its top
  // right: while one is open, toasts stand at the top left, where it has only its title.
  const dialogOpen = useDialogOpen();
  return (
    <Toast.Provider duration={5000} swipeDirection="right">
      {toasts.map((t) => {
        const { Icon, colour } = LOOK[t.variant];
        return (
          <Toast.Root
            key={t.id}
            onOpenChange={(open) => {
              if (!open) toastStore.getState().dismiss(t.id);
            }}
            className="flex items-start gap-2.5 rounded-lg border border-border bg-surface-raised p-3 text-foreground shadow-elevated data-[swipe=move]:translate-x-[var(--radix-toast-swipe-move-x)]"
            data-testid="toast"
            data-variant={t.variant}
          >
            <Icon size={16} className={`mt-0.5 shrink-0 ${colour}`} aria-hidden />
            <div className="flex min-w-0 flex-1 flex-col gap-0.5">
              <Toast.Title className="text-sm font-medium">{t.title}</Toast.Title>
              {t.description !== undefined && (
                <Toast.Description className="break-words text-xs text-muted-foreground">
                  {t.description}
                </Toast.Description>
              )}
            </div>
            <Toast.Close
              aria-label="Close"
              className="rounded-sm p-0.5 text-muted-foreground hover:text-foreground"
            >
              <X size={14} aria-hidden />
            </Toast.Close>
          </Toast.Root>
        );
      })}
      <Toast.Viewport
        className={`fixed ${dialogOpen ? "left-4 top-4" : "bottom-4 right-4"} z-[60] flex w-96 max-w-[calc(100vw-2rem)] flex-col gap-2 outline-none`}
      />
    </Toast.Provider>
  );
}
