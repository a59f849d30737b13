// The page's own modal confirmation and text prompt: the action waits for OK and runs only then.
import { useState, type ReactNode } from "react";
import { Button } from "./ui/button";
import { DialogFooter, DialogHeader, DialogTitle, ModalDialog } from "./ui/dialog";
import { Input } from "./ui/input";

export function ConfirmDialog(props: {
  open: boolean;
  message: ReactNode;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <ModalDialog open={props.open} onOpenChange={(o) => !o && props.onCancel()} size="sm">
      <DialogHeader className="pr-10">
        <DialogTitle className="font-normal">{props.message}</DialogTitle>
      </DialogHeader>
      <DialogFooter>
        <Button variant="secondary" onClick={props.onCancel}>
          Cancel
        </Button>
        <Button variant="danger" onClick={props.onConfirm}>
          OK
        </Button>
      </DialogFooter>
    </ModalDialog>
  );
}

// Resolves with the typed answer, or null when cancelled.
export function PromptDialog(props: {
  open: boolean;
  message: ReactNode;
  initial: string;
  onAnswer: (answer: string | null) => void;
}) {
  return (
    <ModalDialog open={props.open} onOpenChange={(o) => !o && props.onAnswer(null)} size="sm">
      {props.open ? <PromptBody {...props} /> : null}
    </ModalDialog>
  );
}

function PromptBody(props: {
  message: ReactNode;
  initial: string;
  onAnswer: (answer: string | null) => void;
}) {
  const [text, setText] = useState(props.initial);
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        props.onAnswer(text);
      }}
    >
      <DialogHeader className="pr-10">
        <DialogTitle className="font-normal">{props.message}</DialogTitle>
      </DialogHeader>
      <div className="px-5 py-4">
        <Input
          aria-label="Answer"
          autoFocus
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </div>
      <DialogFooter>
        <Button variant="secondary" onClick={() => props.onAnswer(null)}>
          Cancel
        </Button>
        <Button variant="primary" type="submit">
          OK
        </Button>
      </DialogFooter>
    </form>
  );
}
