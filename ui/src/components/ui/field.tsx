import { Label as LabelPrimitive } from "radix-ui";
import { useId, type ComponentPropsWithoutRef, type ReactElement, cloneElement } from "react";
import { classNames } from "../../lib/theme";

export function Label({
  className,
  ...props
}: ComponentPropsWithoutRef<typeof LabelPrimitive.Root>) {
  return (
    <LabelPrimitive.Root
      className={classNames("text-xs font-medium text-muted-foreground", className)}
      {...props}
    />
  );
}

export interface FieldProps {
  label: string;
  hint?: string | null;
  error?: string | null;
  className?: string;
  // The control; it receives the id the label points at.
  children: ReactElement<{ id?: string; "aria-describedby"?: string }>;
}

export function Field({ label, hint, error, className, children }: FieldProps) {
  const id = useId();
  const noteId = `${id}-note`;
  const note = error ? error : hint;
  const control = cloneElement(children, {
    id: children.props.id ?? id,
    "aria-describedby": note ? noteId : undefined,
  });
  return (
    <div className={classNames("flex flex-col gap-1.5", className)}>
      <Label htmlFor={children.props.id ?? id}>{label}</Label>
      {control}
      {error ? (
        <p id={noteId} className="text-2xs text-danger">
          {error}
        </p>
      ) : hint ? (
        <p id={noteId} className="text-2xs text-subtle-foreground">
          {hint}
        </p>
      ) : null}
    </div>
  );
}
