// A profile's colour; ringed while its connection is open.
export function ColorDot(props: { color: string; ringed?: boolean }) {
  const ring = props.ringed
    ? { boxShadow: `0 0 0 1px hsl(var(--surface)), 0 0 0 3px ${props.color}55` }
    : undefined;
  return (
    <span
      className="inline-block h-2 w-2 shrink-0 rounded-full"
      style={{ backgroundColor: props.color, ...ring }}
      aria-hidden
    />
  );
}
