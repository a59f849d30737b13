import { LoaderCircle } from "lucide-react";
import { classNames } from "../../lib/theme";

export function Spinner(props: { size?: number; className?: string; label?: string }) {
  return (
    <LoaderCircle
      size={props.size ?? 16}
      className={classNames("shrink-0 animate-spin text-muted-foreground", props.className)}
      role="status"
      aria-label={props.label ?? "Loading"}
    />
  );
}
