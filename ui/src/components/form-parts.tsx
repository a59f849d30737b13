// Pieces shared by the connection, SSH host and discovery forms.
import { Check, X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import type { ConnectionDiagnostics } from "../api/types";
import { Input } from "./ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./ui/select";
import { classNames } from "../lib/theme";

export const MASK_PLACEHOLDER = "••••••••";

// A select whose trigger takes the id and description a Field hands its control.
export function ChoiceSelect<T extends string>(props: {
  id?: string;
  "aria-describedby"?: string;
  value: T;
  onValueChange: (value: T) => void;
  options: ReadonlyArray<{ value: T; label: ReactNode }>;
  disabled?: boolean;
  display?: ReactNode;
}) {
  return (
    <Select
      value={props.value}
      onValueChange={(v) => props.onValueChange(v as T)}
      disabled={props.disabled}
    >
      <SelectTrigger id={props.id} aria-describedby={props["aria-describedby"]}>
        <SelectValue>{props.display}</SelectValue>
      </SelectTrigger>
      <SelectContent>
        {props.options.map((o) => (
          <SelectItem key={o.value} value={o.value}>
            {o.label}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

export function SecretInput(props: {
  id?: string;
  "aria-describedby"?: string;
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
}) {
  return (
    <Input
      id={props.id}
      aria-describedby={props["aria-describedby"]}
      type="password"
      autoComplete="off"
      placeholder={MASK_PLACEHOLDER}
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.target.value)}
    />
  );
}

export const SSH_AUTH_OPTIONS = [
  { value: "auto", label: "Automatic (SSH agent / default key)" },
  { value: "password", label: "Password" },
  { value: "private_key", label: "Private key" },
] as const;

export function ProblemList(props: { problems: readonly string[] }) {
  if (props.problems.length === 0) return null;
  return (
    <div
      data-testid="problems"
      role="alert"
      className="rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-xs text-danger"
    >
      <ul className="list-disc pl-4">
        {props.problems.map((p, i) => (
          <li key={i}>{p}</li>
        ))}
      </ul>
    </div>
  );
}

export function TestResultBox(props: { result: ConnectionDiagnostics | null; details?: boolean }) {
  const r = props.result;
  // The box sits at the end of a form that scrolls: each new outcome is brought into view.
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.scrollIntoView?.({ block: "nearest" });
  }, [r]);
  if (!r) return null;
  const Icon = r.success ? Check : X;
  return (
    <div
      ref={box}
      data-testid="test-result"
      data-success={r.success}
      role="status"
      className={classNames(
        "flex gap-2 rounded-md border px-3 py-2 text-xs",
        r.success
          ? "border-success/40 bg-success/10 text-success"
          : "border-danger/40 bg-danger/10 text-danger",
      )}
    >
      <Icon size={14} className="mt-0.5 shrink-0" aria-hidden />
      <div className="flex min-w-0 flex-col gap-0.5 break-words">
        <span>{r.message}</span>
        {props.details && r.serverVersion ? <span>Version: {r.serverVersion}</span> : null}
        {props.details && r.latencyMs !== null && r.latencyMs !== undefined ? (
          <span>{r.latencyMs}ms</span>
        ) : null}
      </div>
    </div>
  );
}

export function Note(props: { children: ReactNode; className?: string }) {
  return (
    <p className={classNames("text-2xs text-muted-foreground", props.className)}>
      {props.children}
    </p>
  );
}
