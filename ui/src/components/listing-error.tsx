// A listing that failed, in place of its rows: its error's message, never the empty-list text.
import type { AppError } from "../api/types";

export function ListingError(props: { error: AppError; testId: string }) {
  return (
    <p
      className="whitespace-pre-wrap break-words px-3 py-2 text-xs text-danger"
      role="alert"
      data-testid={props.testId}
    >
      {props.error.message || "Failed to load."}
    </p>
  );
}
