import { describe, expect, it } from "vitest";
import { formatCount, formatDuration, formatRelativeTime, truncateText } from "./format";
import { fallbackUuid, newId } from "./id";

describe("formatDuration", () => {
  it.each([
    [0, "0ms"],
    [850, "850ms"],
    [999.6, "1000ms"],
    [1000, "1.00s"],
    [1250, "1.25s"],
    [9999, "10.00s"],
    [10000, "10.0s"],
    [12345, "12.3s"],
    [59999, "60.0s"],
    [60000, "1m 0s"],
    [125000, "2m 5s"],
    [3600000, "60m 0s"],
  ])("%s ms -> %s", (ms, expected) => expect(formatDuration(ms)).toBe(expected));
});

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1,000"],
    [1234567, "1,234,567"],
    [null, "—"],
    [undefined, "—"],
  ])("%s -> %s", (n, expected) => expect(formatCount(n)).toBe(expected));
});

describe("formatRelativeTime", () => {
  const now = Date.parse("2024-06-15T12:00:00Z");
  const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
  it.each([
    ["exactly now", ago(0), "now"],
    ["30 seconds ago", ago(30), "30 seconds ago"],
    ["90 seconds ago rounds half up", ago(90), "1 minute ago"],
    ["3 minutes ahead", ago(-180), "in 3 minutes"],
    ["26 hours ago", ago(26 * 3600), "yesterday"],
    ["5 days ago", ago(5 * 86400), "5 days ago"],
    ["40 days ago", ago(40 * 86400), "last month"],
    ["400 days ago", ago(400 * 86400), "last year"],
    ["tomorrow", ago(-24 * 3600), "tomorrow"],
  ])("%s", (_name, ts, expected) => expect(formatRelativeTime(ts, now)).toBe(expected));
});

describe("truncateText", () => {
  it.each([
    ["90 characters unchanged", "a".repeat(90), 90, "a".repeat(90)],
    ["91 characters cut", "a".repeat(91), 90, `${"a".repeat(89)}…`],
    ["short text", "abc", 5, "abc"],
    ["counts characters, not code units", "😀😀😀", 2, "😀…"],
  ])("%s", (_name, text, n, expected) => expect(truncateText(text, n)).toBe(expected));
});

describe("newId", () => {
  const v4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  it("is a lower-case version-4 UUID, from the platform and from the template", () => {
    expect(newId()).toMatch(v4);
    for (let i = 0; i < 50; i++) expect(fallbackUuid()).toMatch(v4);
    expect(newId()).not.toBe(newId());
  });
});
