import { forwardRef, type InputHTMLAttributes, type TextareaHTMLAttributes } from "react";
import { classNames } from "../../lib/theme";

const FIELD =
  "w-full rounded-md border border-border bg-surface px-2.5 text-sm text-foreground placeholder:text-subtle-foreground " +
  "focus-visible:border-transparent disabled:cursor-not-allowed disabled:opacity-40";

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(
  function Input({ className, ...props }, ref) {
    return <input ref={ref} className={classNames(FIELD, "h-8", className)} {...props} />;
  },
);

export const Textarea = forwardRef<
  HTMLTextAreaElement,
  TextareaHTMLAttributes<HTMLTextAreaElement>
>(function Textarea({ className, ...props }, ref) {
  return (
    <textarea ref={ref} className={classNames(FIELD, "py-2 font-mono", className)} {...props} />
  );
});
