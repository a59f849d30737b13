import { DialogHeader, DialogTitle, ModalDialog } from "../../components/ui/dialog";
import type { ConnectionPrefill } from "../connection/draft";

// The frame's entry point for discovery; the probe form is built in its own change.
export function DiscoveryDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onPick: (prefill: ConnectionPrefill) => void;
}) {
  return (
    <ModalDialog open={props.open} onOpenChange={props.onOpenChange} size="lg">
      <DialogHeader>
        <DialogTitle>Discover databases</DialogTitle>
      </DialogHeader>
    </ModalDialog>
  );
}
