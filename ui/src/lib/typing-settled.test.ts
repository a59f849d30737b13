import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LONGEST_MS, QUIET_MS, typingSettled } from "./typing-settled";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("typingSettled", () => {
  // The moments (ms after the call) at which input reaches the field, and when the wait ends.
  const cases: Array<[string, number[], number]> = [
    ["no input: one quiet spell", [], QUIET_MS],
    ["keys still arriving: a quiet spell after the last", [5, 40, 120, 260], 260 + QUIET_MS],
    [
      "keys that never stop: no longer than the bound",
      Array.from({ length: 400 }, (_, i) => i * 10),
      LONGEST_MS,
    ],
  ];
  it.each(cases)("%s", async (_name, inputs, end) => {
    const field = new EventTarget();
    const start = performance.now();
    let settledAt = -1;
    void typingSettled(field).then(() => (settledAt = performance.now() - start));
    let now = 0;
    for (const at of inputs) {
      if (settledAt >= 0) break;
      await vi.advanceTimersByTimeAsync(at - now);
      now = at;
      field.dispatchEvent(new Event("input"));
    }
    await vi.advanceTimersByTimeAsync(LONGEST_MS + QUIET_MS);
    expect(settledAt).toBe(end);
  });
});
