import { describe, expect, it } from "vitest";
import { compareNoCase, sortedMerge } from "./sorted-merge";

describe("compareNoCase sorts as the store lists names", () => {
  it.each([
    ["apple", "Banana", -1],
    ["alpha", "ALPHA", 0],
    ["Zeta", "alpha", 1],
    // Only ASCII folds: non-ASCII letters sort by code point, after every ASCII letter.
    ["z", "É", -1],
    ["é", "É", 1],
    // '_' (0x5f) sorts between upper and lower case; folded letters are lower case.
    ["_x", "a", -1],
    ["Z", "_", 1],
    ["ab", "a", 1],
    // Code points, not UTF-16 units: U+1F600 sorts after U+FF5E.
    ["\u{1F600}", "\uFF5E", 1],
  ])("%s vs %s", (a, b, sign) => {
    expect(Math.sign(compareNoCase(a, b))).toBe(sign);
  });
});

describe("sortedMerge", () => {
  const rec = (id: string, name: string) => ({ id, name });
  it("replaces by id and keeps the back end's order", () => {
    const list = [rec("1", "alpha"), rec("2", "Beta"), rec("3", "zulu")];
    expect(sortedMerge(list, rec("4", "Éclair")).map((r) => r.name)).toEqual([
      "alpha",
      "Beta",
      "zulu",
      "Éclair",
    ]);
    expect(sortedMerge(list, rec("1", "charlie")).map((r) => r.id)).toEqual(["2", "1", "3"]);
  });
});
