// Version-4 UUIDs for profiles, hosts, tabs and query tokens.

function randomNibble(): number {
  const c = globalThis.crypto;
  if (c && typeof c.getRandomValues === "function") {
    return c.getRandomValues(new Uint8Array(1))[0] & 15;
  }
  return Math.floor(Math.random() * 16);
}

export function newId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return fallbackUuid();
}

export function fallbackUuid(): string {
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (ch) => {
    const r = randomNibble();
    return (ch === "x" ? r : (r & 3) | 8).toString(16);
  });
}
