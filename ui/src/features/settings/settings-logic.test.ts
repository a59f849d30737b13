import { describe, expect, it } from "vitest";
import { parseRowLimit, parseTimeoutMs, timeoutSecondsText } from "./settings-logic";

describe("query default parsers", () => {
  it.each([
    ["0", 500],
    ["", 500],
    ["   ", 500],
    ["abc", 500],
    ["-5", 1],
    ["0.5", 1],
    ["250", 250],
    [" 42 ", 42],
    ["1.5", 1.5],
  ])("row limit %j saves %d", (text, expected) => expect(parseRowLimit(text)).toBe(expected));

  it.each([
    ["", 30000],
    ["0", 30000],
    ["x", 30000],
    ["2", 2000],
    ["-3", 1000],
    ["0.0015", 1000],
  ])("time-out %j seconds saves %d ms", (text, expected) =>
    expect(parseTimeoutMs(text)).toBe(expected),
  );

  it.each([
    [1500, "2"],
    [30000, "30"],
    [400, "0"],
  ])("a stored time-out of %d ms shows as %s s", (ms, text) =>
    expect(timeoutSecondsText(ms)).toBe(text),
  );
});
