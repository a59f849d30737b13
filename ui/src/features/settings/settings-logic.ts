// Reading the two query defaults typed in the settings dialog.

// Empty, zero or not a number give the fallback; anything below 1 becomes 1.
function parsePositive(text: string, fallback: number): number {
  const value = Number(text.trim());
  if (text.trim() === "" || !Number.isFinite(value) || value === 0) return fallback;
  return value < 1 ? 1 : value;
}

export const parseRowLimit = (text: string): number => parsePositive(text, 500);

export const parseTimeoutMs = (secondsText: string): number =>
  parsePositive(secondsText, 30) * 1000;

export const timeoutSecondsText = (ms: number): string => String(Math.round(ms / 1000));
