import { describe, expect, it } from "vitest";
import type { DiscoveredService } from "../../api/types";
import {
  canScan,
  discoveryTarget,
  hostFromDiscovery,
  hostSecretFromDiscovery,
  INITIAL_DISCOVERY_INPUTS,
  probeHost,
  servicePrefill,
  sshSecret,
  sshTarget,
  unconfirmedDetail,
  type DiscoveryInputs,
} from "./discovery";

const inputs = (p: Partial<DiscoveryInputs>): DiscoveryInputs => ({
  ...INITIAL_DISCOVERY_INPUTS,
  ...p,
});
const service = (
  engine: DiscoveredService["engine"],
  port = 5432,
  confirmed = true,
): DiscoveredService => ({ engine, port, detail: "PostgreSQL 15", confirmed });

describe("target, probed host and whether a scan is possible", () => {
  it.each<[string, Partial<DiscoveryInputs>, string, string, boolean]>([
    ["SSH on, nothing typed", {}, "", "", false],
    ["SSH on, blank SSH host", { sshHost: "   ", dbHost: "db" }, "db", "db", false],
    [
      "SSH on, database host blank: the SSH server's loopback",
      { sshHost: " bastion " },
      "bastion",
      "127.0.0.1",
      true,
    ],
    [
      "SSH on, database host typed",
      { sshHost: "bastion", dbHost: " 10.0.0.9 " },
      "10.0.0.9",
      "10.0.0.9",
      true,
    ],
    [
      "SSH off, host typed",
      { sshEnabled: false, dbHost: " 127.0.0.2 ", sshHost: "ignored" },
      "127.0.0.2",
      "127.0.0.2",
      true,
    ],
    ["SSH off, host blank", { sshEnabled: false, sshHost: "bastion" }, "bastion", "", false],
  ])("%s", (_name, p, target, probed, possible) => {
    expect(discoveryTarget(inputs(p))).toBe(target);
    expect(probeHost(inputs(p))).toBe(probed);
    expect(canScan(inputs(p))).toBe(possible);
  });
});

describe("the SSH login sent with a scan", () => {
  it.each<[string, Partial<DiscoveryInputs>, ReturnType<typeof sshTarget>]>([
    ["off", { sshEnabled: false, sshHost: "b" }, null],
    [
      "port abc",
      { sshHost: " b ", sshPort: "abc" },
      { host: "b", port: 22, username: null, auth: { kind: "auto" } },
    ],
    [
      "port 0",
      { sshHost: "b", sshPort: "0" },
      { host: "b", port: 22, username: null, auth: { kind: "auto" } },
    ],
    [
      "port 70000",
      { sshHost: "b", sshPort: "70000" },
      { host: "b", port: 22, username: null, auth: { kind: "auto" } },
    ],
    [
      "port 2222 and a user",
      { sshHost: "b", sshPort: "2222", sshUsername: " ops ", sshAuthKind: "password" },
      { host: "b", port: 2222, username: "ops", auth: { kind: "password" } },
    ],
  ])("%s", (_name, p, expected) => expect(sshTarget(inputs(p))).toEqual(expected));

  it.each<[string, Partial<DiscoveryInputs>, string | null]>([
    ["password typed", { sshAuthKind: "password", sshPassword: "pw" }, "pw"],
    ["password empty", { sshAuthKind: "password" }, null],
    ["automatic ignores a typed password", { sshAuthKind: "auto", sshPassword: "pw" }, null],
    ["SSH off ignores it", { sshEnabled: false, sshAuthKind: "password", sshPassword: "pw" }, null],
  ])("secret: %s", (_name, p, expected) => expect(sshSecret(inputs(p))).toBe(expected));
});

describe("the prefill of a found service", () => {
  const ssh = { sshHost: "bastion", sshPort: "2222", sshUsername: "ops" };
  it.each<
    [
      string,
      Partial<DiscoveryInputs>,
      DiscoveredService,
      string,
      string | null,
      string | null,
      boolean,
    ]
  >([
    ["postgres on the SSH server", ssh, service("postgres"), "127.0.0.1", "postgres", null, true],
    ["mysql on the SSH server", ssh, service("mysql", 3306), "127.0.0.1", null, "root", true],
    ["redis on the SSH server", ssh, service("redis", 6379), "127.0.0.1", null, null, true],
    [
      "postgres behind the SSH server",
      { ...ssh, dbHost: "10.0.0.9" },
      service("postgres"),
      "10.0.0.9",
      null,
      null,
      true,
    ],
    [
      "mysql behind the SSH server",
      { ...ssh, dbHost: "10.0.0.9" },
      service("mysql", 3306),
      "10.0.0.9",
      null,
      null,
      true,
    ],
    [
      "postgres reached directly",
      { ...ssh, sshEnabled: false, dbHost: "127.0.0.1" },
      service("postgres"),
      "127.0.0.1",
      null,
      null,
      false,
    ],
  ])("%s", (_name, p, s, host, pgUser, myUser, tunnel) => {
    const prefill = servicePrefill(inputs(p), s);
    expect(prefill).toMatchObject({
      engine: s.engine,
      port: s.port,
      host,
      postgresPeerAuth: pgUser,
      mysqlPeerAuth: myUser,
    });
    expect(prefill.sshTunnel).toEqual(
      tunnel ? { host: "bastion", port: 2222, username: "ops", auth: { kind: "auto" } } : null,
    );
  });
});

describe("saving the SSH login as a host", () => {
  const NOW = new Date("2026-03-01T10:00:00.000Z");
  it("trims the name and the fields, port 0 becomes 22", () => {
    const h = hostFromDiscovery(
      inputs({
        sshHost: " b ",
        sshPort: "0",
        sshUsername: "",
        sshAuthKind: "password",
        sshPassword: "pw",
      }),
      "  Prod bastion ",
      NOW,
    );
    expect(h).toMatchObject({
      name: "Prod bastion",
      host: "b",
      port: 22,
      username: null,
      auth: { kind: "password" },
      createdAt: NOW.toISOString(),
      updatedAt: NOW.toISOString(),
    });
    expect(h.id).toMatch(/^[0-9a-f-]{36}$/);
  });
  it.each<[Partial<DiscoveryInputs>, string | null]>([
    [{ sshAuthKind: "password", sshPassword: "pw" }, "pw"],
    [{ sshAuthKind: "password", sshPassword: "" }, null],
    [{ sshAuthKind: "auto", sshPassword: "pw" }, null],
  ])("secret %j", (p, expected) => expect(hostSecretFromDiscovery(inputs(p))).toBe(expected));
});

it.each<[boolean, string]>([
  [true, "PostgreSQL 15"],
  [false, "PostgreSQL 15 — only the port was open, not protocol-confirmed"],
])("detail text when confirmed is %s", (confirmed, text) =>
  expect(unconfirmedDetail(service("postgres", 5432, confirmed))).toBe(text),
);
