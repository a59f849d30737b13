import type { ConnectionProfile } from "../../api/types";
import { DialogDescription, DialogHeader, DialogTitle, ModalDialog } from "../../components/ui/dialog";
import type { ConnectionPrefill } from "./draft";

// The frame's entry point for creating and editing profiles. The form itself is built in its
// own change; until then the dialog opens with its heading only.
export function ConnectionDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  profile: ConnectionProfile | null;
  prefill: ConnectionPrefill | null;
}) {
  return (
    <ModalDialog open={props.open} onOpenChange={props.onOpenChange} size="lg">
      <DialogHeader>
        <DialogTitle>{props.profile ? "Edit Connection" : "New Connection"}</DialogTitle>
        <DialogDescription>Credentials are stored only in your OS keychain — never written to a file on disk.</DialogDescription>
      </DialogHeader>
    </ModalDialog>
  );
}
