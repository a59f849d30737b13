import { useStore } from "zustand";
import { Button } from "../components/ui/button";
import { DialogFooter, DialogHeader, DialogTitle, ModalDialog } from "../components/ui/dialog";
import { closeConfirmationTitle } from "./frame-logic";
import { cancelPendingClose, closeGuardStore, confirmPendingClose } from "./tab-actions";

export function CloseConfirmDialog() {
  const pending = useStore(closeGuardStore, (s) => s.pending);
  return (
    <ModalDialog
      open={pending !== null}
      onOpenChange={(open) => !open && cancelPendingClose()}
      size="sm"
    >
      <DialogHeader>
        <DialogTitle>{pending ? closeConfirmationTitle(pending.count) : ""}</DialogTitle>
      </DialogHeader>
      <DialogFooter>
        <Button variant="secondary" onClick={cancelPendingClose}>
          Cancel
        </Button>
        <Button variant="danger" onClick={confirmPendingClose}>
          Close
        </Button>
      </DialogFooter>
    </ModalDialog>
  );
}
