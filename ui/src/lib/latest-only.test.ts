import { describe, expect, test } from "vitest";
import { latestOnly } from "./latest-only";

describe("latestOnly", () => {
  test("an earlier answer arriving last is dropped", () => {
    const guard = latestOnly();
    const first = guard.take();
    const second = guard.take();
    expect(guard.isLatest(second)).toBe(true);
    expect(guard.isLatest(first)).toBe(false);
    guard.retire();
    expect(guard.isLatest(second)).toBe(false);
  });
});
