import { describe, expect, it } from "vitest";
import { isMacPlatform } from "./platform";

describe("isMacPlatform", () => {
  const cases: Array<[string | undefined, string, boolean]> = [
    ["MacIntel", "", true],
    ["Linux x86_64", "Mozilla (Macintosh)", false],
    ["", "Mozilla/5.0 (iPhone; CPU)", true],
    [undefined, "Mozilla/5.0 (iPad)", true],
    ["Win32", "", false],
  ];
  it.each(cases)("platform %j, agent %j", (platform, agent, expected) =>
    expect(isMacPlatform(platform, agent)).toBe(expected),
  );
});
