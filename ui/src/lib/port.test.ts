import { describe, expect, it } from "vitest";
import { parsePortText } from "./port";

describe("port text", () => {
  it.each<[string, number | null]>([
    ["5432", 5432],
    [" 5433 ", 5433],
    ["0", 0],
    ["05432", 5432],
    ["65535", 65535],
    ["65536", null],
    ["70000", null],
    ["99999999999999999999", null],
    ["-1", null],
    ["5.5", null],
    ["5432abc", null],
    ["1e3", null],
    ["0x10", null],
    ["abc", null],
    ["", null],
    ["   ", null],
    ["٣", null],
  ])("%j", (text, expected) => expect(parsePortText(text)).toBe(expected));
});
