import { Switch as SwitchPrimitive } from "radix-ui";
import { useId, type ComponentPropsWithoutRef } from "react";
import { classNames } from "../../lib/theme";
import { Label } from "./field";

export function Switch({
  className,
  ...props
}: ComponentPropsWithoutRef<typeof SwitchPrimitive.Root>) {
  return (
    <SwitchPrimitive.Root
      className={classNames(
        "relative inline-flex h-[18px] w-8 shrink-0 items-center rounded-full bg-border transition-colors data-[state=checked]:bg-accent",
        "disabled:cursor-not-allowed disabled:opacity-40",
        className,
      )}
      {...props}
    >
      <SwitchPrimitive.Thumb className="block h-3.5 w-3.5 translate-x-[2px] rounded-full bg-white shadow-sm transition-transform data-[state=checked]:translate-x-[15px]" />
    </SwitchPrimitive.Root>
  );
}

export function SwitchRow(props: {
  label: string;
  hint?: string;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  className?: string;
}) {
  const id = useId();
  return (
    <div className={classNames("flex items-center justify-between gap-4", props.className)}>
      <div className="flex flex-col">
        <Label htmlFor={id}>{props.label}</Label>
        {props.hint ? <span className="text-2xs text-subtle-foreground">{props.hint}</span> : null}
      </div>
      <Switch
        id={id}
        checked={props.checked}
        onCheckedChange={props.onCheckedChange}
        disabled={props.disabled}
      />
    </div>
  );
}
