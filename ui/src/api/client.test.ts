import { afterEach, describe, expect, it } from "vitest";
import { invokeCommand, isAppError, setTransport, toAppError } from "./client";

afterEach(() => setTransport(undefined));

describe("toAppError", () => {
  const notFound = { code: "not_found", message: "Connection not found" };
  const withHint = { code: "auth", message: "denied", hint: "Check the password." };
  it.each([
    ["an AppError without hint passes as the same object", notFound, notFound],
    ["an AppError with hint passes as the same object", withHint, withHint],
    [
      "plain text",
      "Command nope not found",
      { code: "internal", message: "Command nope not found", hint: null },
    ],
    ["a script error", new TypeError("boom"), { code: "internal", message: "boom", hint: null }],
    [
      "a numeric message",
      { code: "x", message: 5 },
      { code: "internal", message: "An unexpected error occurred.", hint: null },
    ],
    [
      "no code",
      { message: "m" },
      { code: "internal", message: "An unexpected error occurred.", hint: null },
    ],
    ["null", null, { code: "internal", message: "An unexpected error occurred.", hint: null }],
    ["a number", 42, { code: "internal", message: "An unexpected error occurred.", hint: null }],
  ])("%s", (_name, input, expected) => {
    const out = toAppError(input);
    expect(out).toEqual(expected);
    if (isAppError(input)) expect(out).toBe(input);
  });
});

describe("invokeCommand", () => {
  it("resolves with the value and sends an empty object by default", async () => {
    const seen: unknown[] = [];
    setTransport(async (name, args) => {
      seen.push([name, args]);
      return { ok: true, value: "0.1.0" };
    });
    await expect(invokeCommand("app_version")).resolves.toBe("0.1.0");
    expect(seen).toEqual([["app_version", {}]]);
  });

  it.each([
    [
      "a plain-text failure",
      "invalid args",
      { code: "internal", message: "invalid args", hint: null },
    ],
    [
      "an AppError failure",
      { code: "query", message: "syntax", hint: null },
      { code: "query", message: "syntax", hint: null },
    ],
  ])("rejects with %s normalised", async (_name, error, expected) => {
    setTransport(async () => ({ ok: false, error }));
    await expect(invokeCommand("x")).rejects.toEqual(expected);
  });

  it("a transport that throws rejects with an AppError", async () => {
    setTransport(async () => {
      throw new Error("bridge gone");
    });
    await expect(invokeCommand("x")).rejects.toEqual({
      code: "internal",
      message: "bridge gone",
      hint: null,
    });
  });
});
