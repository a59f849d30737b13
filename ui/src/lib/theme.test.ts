import { afterEach, describe, expect, it, vi } from "vitest";
import type { ClassValue } from "clsx";
import { applyTheme, classNames } from "./theme";

function fakeSystem(dark: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: dark && query.includes("dark"),
    media: query,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  }));
}

afterEach(() => vi.unstubAllGlobals());

describe("applyTheme", () => {
  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("%s with a %s system gives %s", (pref, systemDark, expected) => {
    fakeSystem(systemDark);
    expect(applyTheme(pref)).toBe(expected);
    const root = document.documentElement;
    expect(root.classList.contains("light")).toBe(expected === "light");
    expect(root.style.colorScheme).toBe(expected);
  });

  it("a later dark removes the light class", () => {
    fakeSystem(true);
    applyTheme("light");
    applyTheme("dark");
    expect(document.documentElement.classList.contains("light")).toBe(false);
  });
});

describe("classNames", () => {
  it.each([
    ["caller overrides the default", ["px-2", "px-4"], "px-4"],
    ["skips empty values", ["a", false, null, undefined, "", "b"], "a b"],
    ["lists and objects", [["a", "b"], { c: true, d: false }], "a b c"],
    ["different variants both stay", ["px-2", "hover:px-4"], "px-2 hover:px-4"],
  ] as Array<[string, ClassValue[], string]>)("%s", (_name, parts, expected) =>
    expect(classNames(...parts)).toBe(expected),
  );
});
