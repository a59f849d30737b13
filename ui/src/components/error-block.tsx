// A failed command's message and hint, drawn as text with line breaks kept.
import { AlertCircle } from "lucide-react";
import type { AppError } from "../api/types";

export function ErrorBlock(props: { error: AppError; testId?: string }) {
  return (
    <div className="flex gap-2 px-3 py-2 text-xs" role="alert" data-testid={props.testId}>
      <AlertCircle size={14} className="mt-0.5 shrink-0 text-danger" aria-hidden />
      <div className="min-w-0">
        <p className="whitespace-pre-wrap break-words text-danger">{props.error.message}</p>
        {props.error.hint && (
          <p className="mt-1 whitespace-pre-wrap break-words text-muted-foreground">
            {props.error.hint}
          </p>
        )}
      </div>
    </div>
  );
}
