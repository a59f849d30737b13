// How a port typed as text becomes a number. Only plain digits (blanks around them ignored) up
// to 65535 count; anything else ("70000", "-1", "5.5", "5432abc") is not a port at all, so the
// back end's validation sentence reaches the user instead of a decoder's complaint about a
// number that does not fit.
export const MAX_PORT = 65535;

export function parsePortText(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return n <= MAX_PORT ? n : null;
}
