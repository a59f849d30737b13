import { describe, expect, it } from "vitest";
import type { SshHost } from "../../api/types";
import {
  formSecret,
  formToHost,
  hostSummary,
  hostToForm,
  type SshHostFormState,
} from "./host-form";

const NOW = new Date("2026-03-01T10:00:00.000Z");
const saved: SshHost = {
  id: "h1",
  name: "Prod bastion",
  host: "b.example",
  port: 2222,
  username: "ops",
  auth: { kind: "private_key", path: "/k/id" },
  createdAt: "2025-01-01T00:00:00.000Z",
  updatedAt: "2025-01-02T00:00:00.000Z",
};

describe("host form ↔ SshHost", () => {
  it("a new host starts on port 22, automatic, with a fresh id", () => {
    const f = hostToForm(null);
    expect(f).toMatchObject({
      name: "",
      host: "",
      port: "22",
      username: "",
      authKind: "auto",
      keyPath: "",
      secret: "",
    });
    expect(f.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(formToHost(f, null, NOW)).toEqual({
      id: f.id,
      name: "",
      host: "",
      port: 22,
      username: null,
      auth: { kind: "auto" },
      createdAt: NOW.toISOString(),
      updatedAt: NOW.toISOString(),
    });
  });

  it("an existing host round-trips, keeping its creation time; the secret is never loaded", () => {
    const f = hostToForm(saved);
    expect(f.secret).toBe("");
    expect(formToHost(f, saved, NOW)).toEqual({ ...saved, updatedAt: NOW.toISOString() });
  });

  it.each<[string, Partial<SshHostFormState>, Partial<SshHost>]>([
    ["port abc", { port: "abc" }, { port: 0 }],
    ["port 70000", { port: "70000" }, { port: 0 }],
    ["port empty", { port: "" }, { port: 0 }],
    ["port with blanks", { port: " 2200 " }, { port: 2200 }],
    ["empty username", { username: "" }, { username: null }],
    [
      "password auth drops the key path",
      { authKind: "password", keyPath: "/k" },
      { auth: { kind: "password" } },
    ],
    [
      "key auth",
      { authKind: "private_key", keyPath: "/k2" },
      { auth: { kind: "private_key", path: "/k2" } },
    ],
    [
      "name and host as typed",
      { name: " Ünï 名 ", host: " h " },
      { name: " Ünï 名 ", host: " h " },
    ],
  ])("%s", (_name, patch, expected) =>
    expect(formToHost({ ...hostToForm(saved), ...patch }, saved, NOW)).toMatchObject(expected),
  );

  it.each<[string, string | null]>([
    ["", null],
    ["s3cret", "s3cret"],
  ])("secret %j is sent as %j", (secret, sent) =>
    expect(formSecret({ ...hostToForm(null), secret })).toBe(sent),
  );

  it.each<[Partial<SshHost>, string]>([
    [{}, "ops@b.example:2222"],
    [{ username: null }, "b.example:2222"],
  ])("row line %j", (patch, text) => expect(hostSummary({ ...saved, ...patch })).toBe(text));
});
