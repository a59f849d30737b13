// Whether the page runs on Apple's systems, whose shortcuts name Cmd where others name Ctrl.
export function isMacPlatform(platform: string | undefined, userAgent: string): boolean {
  const text = platform ? platform : userAgent;
  return /Mac|iPhone|iPad/.test(text);
}
