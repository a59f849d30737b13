// The discovery dialog. The test host has no discover_services yet: its answers come from a
// stub here (switch to the real back end once it has the command); the connection commands
// that a picked service reaches are the real ones.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, startHost, stubCommand } from "./harness.mjs";

let host, browser;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const toast = (page, title) => page.getByTestId("toast").filter({ hasText: title });

async function stubDiscovery(page, answer) {
  const scans = [];
  await stubCommand(page, "discover_services", (args) => {
    scans.push(args);
    return answer(args);
  });
  return scans;
}

async function openDiscovery(page) {
  await page.getByRole("button", { name: "Discover databases on a host" }).click();
  const dialog = page.getByRole("dialog", { name: "Discover databases" });
  await dialog.waitFor();
  return dialog;
}

test("SSH off, nothing listening: the toast and the empty-list text", async () => {
  const { page, problems } = await openApp(browser, host);
  const scans = await stubDiscovery(page, () => ({ ok: true, value: [] }));
  const dialog = await openDiscovery(page);
  await dialog.getByText("Probes common ports (Postgres, MySQL/MariaDB, Redis, MongoDB, ClickHouse) and reads each one's own handshake to confirm what's actually listening — no credentials needed for this step.").waitFor();
  await dialog.getByText("Turn off only if the database ports are directly reachable from this machine.").waitFor();
  const scan = dialog.getByRole("button", { name: "Scan" });
  assert.equal(await scan.isDisabled(), true);
  await dialog.getByRole("switch", { name: "Reach the host via SSH" }).click();
  await dialog.getByLabel("Host", { exact: true }).fill(" 127.0.0.2 ");
  await scan.click();
  const nothing = toast(page, "Nothing found").filter({ hasText: "No default database ports answered on 127.0.0.2." });
  await nothing.waitFor();
  assert.equal(await nothing.getAttribute("data-variant"), "info");
  await dialog.getByText("Nothing answered on the default ports. The database may be on a non-default port, or not reachable from here.").waitFor();
  assert.deepEqual(scans, [{ targetHost: "127.0.0.2", ssh: null, sshSecret: null }]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("found services are listed in order, unconfirmed ones say so, details stay text; a failure is a toast", async () => {
  const { page, problems } = await openApp(browser, host);
  let fail = false;
  await stubDiscovery(page, () =>
    fail
      ? { ok: false, error: { code: "connection", message: "Could not reach SSH host 127.0.0.1:22: refused", hint: null } }
      : {
          ok: true,
          value: [
            { engine: "postgres", port: 5432, detail: "PostgreSQL <b>15</b>", confirmed: true },
            { engine: "mysql", port: 3306, detail: "MariaDB 10.11", confirmed: true },
            { engine: "clickhouse", port: 8123, detail: "HTTP port open", confirmed: false },
          ],
        },
  );
  const dialog = await openDiscovery(page);
  await dialog.getByRole("switch", { name: "Reach the host via SSH" }).click();
  await dialog.getByLabel("Host", { exact: true }).fill("127.0.0.1");
  await dialog.getByRole("button", { name: "Scan" }).click();
  const rows = dialog.getByTestId("discovered-service");
  await rows.first().waitFor();
  const texts = await rows.allTextContents();
  assert.equal(texts.length, 3);
  assert.match(texts[0], /^PostgreSQL· port 5432PostgreSQL <b>15<\/b>Use this$/);
  assert.match(texts[1], /^MySQL \/ MariaDB· port 3306MariaDB 10.11/);
  assert.match(texts[2], /HTTP port open — only the port was open, not protocol-confirmed/);
  assert.equal(await rows.nth(0).getByLabel("Confirmed").count(), 1);
  assert.equal(await rows.nth(2).getByLabel("Not confirmed").count(), 1);
  assert.equal(await rows.locator("b").count(), 0);

  fail = true;
  await dialog.getByRole("button", { name: "Scan" }).click();
  await toast(page, "Discovery failed").filter({ hasText: "Could not reach SSH host 127.0.0.1:22: refused" }).waitFor();
  assert.equal(await dialog.getByTestId("discovery-results").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("through SSH with the database host blank: probes the SSH server's loopback; Use this opens a peer-auth PostgreSQL draft", async () => {
  const { page, problems } = await openApp(browser, host);
  const scans = await stubDiscovery(page, () => ({
    ok: true,
    value: scans.length === 1 ? [] : [{ engine: "postgres", port: 5432, detail: "PostgreSQL 15", confirmed: true }],
  }));
  const dialog = await openDiscovery(page);
  const db = dialog.getByLabel("Database host");
  assert.equal(await db.getAttribute("placeholder"), "same as SSH host");
  await dialog.getByText("Leave blank to probe the SSH host itself — the common case when the database runs on the same server.").waitFor();
  await dialog.getByLabel("SSH host").fill("bastion.example");
  assert.equal(await db.getAttribute("placeholder"), "bastion.example");
  await dialog.getByLabel("Port").fill("abc");
  // The message names the host as the user typed it, not the loopback address probed there.
  await dialog.getByRole("button", { name: "Scan" }).click();
  await toast(page, "Nothing found").filter({ hasText: "No default database ports answered on bastion.example." }).waitFor();
  await dialog.getByRole("button", { name: "Scan" }).click();
  await dialog.getByTestId("discovered-service").waitFor();
  assert.deepEqual(scans.at(-1), {
    targetHost: "127.0.0.1",
    ssh: { host: "bastion.example", port: 22, username: null, auth: { kind: "auto" } },
    sshSecret: null,
  });
  await dialog.getByRole("button", { name: "Use this" }).click();
  await dialog.waitFor({ state: "detached" });
  // Eligible for an automatic connect, which fails here (no SSH server): the draft opens instead.
  await toast(page, "Couldn't auto-connect").filter({ hasText: "— review the details below." }).waitFor();
  const draft = page.getByRole("dialog", { name: "New Connection" });
  await draft.waitFor();
  assert.equal(await draft.getByLabel("Engine").textContent(), "PostgreSQL");
  assert.equal(await draft.getByLabel("Host", { exact: true }).inputValue(), "127.0.0.1");
  assert.equal(await draft.getByRole("switch", { name: "SSH tunnel" }).getAttribute("aria-checked"), "true");
  assert.equal(await draft.getByLabel("SSH host").inputValue(), "bastion.example");
  assert.equal(await draft.getByRole("switch", { name: "Peer authentication via Unix socket" }).getAttribute("aria-checked"), "true");
  assert.equal(await draft.getByLabel("Connect as").textContent(), "Another OS user (sudo/su)");
  assert.equal(await draft.getByLabel("OS user").inputValue(), "postgres");
  assert.equal(await draft.getByLabel("Username", { exact: true }).inputValue(), "postgres");
  await page.keyboard.press("Escape");
  await draft.waitFor({ state: "detached" });

  // The inputs stay for the next opening; the results do not.
  const again = await openDiscovery(page);
  assert.equal(await again.getByLabel("SSH host").inputValue(), "bastion.example");
  assert.equal(await again.getByTestId("discovery-results").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the SSH password is sent, then forgotten on close and after Use this; a password login is never auto-connected", async () => {
  const { page, problems } = await openApp(browser, host);
  const scans = await stubDiscovery(page, () => ({ ok: true, value: [{ engine: "redis", port: 6379, detail: "Redis 7.0", confirmed: true }] }));
  const tests = [];
  page.on("request", (r) => r.url().endsWith("/ipc/test_connection") && tests.push(r.postDataJSON()));
  let dialog = await openDiscovery(page);
  await dialog.getByLabel("SSH host").fill("bastion.example");
  await dialog.getByLabel("SSH username").fill(" ops ");
  await dialog.getByLabel("Authentication").click();
  await page.getByRole("option", { name: "Password" }).click();
  assert.equal(await dialog.getByLabel("SSH password").getAttribute("placeholder"), "••••••••");
  await dialog.getByLabel("SSH password").fill("s3cret");
  await dialog.getByLabel("Database host").fill("10.0.0.9");
  await dialog.getByRole("button", { name: "Scan" }).click();
  await dialog.getByTestId("discovered-service").waitFor();
  assert.deepEqual(scans.at(-1), {
    targetHost: "10.0.0.9",
    ssh: { host: "bastion.example", port: 22, username: "ops", auth: { kind: "password" } },
    sshSecret: "s3cret",
  });
  await dialog.getByRole("button", { name: "Close" }).last().click();
  await dialog.waitFor({ state: "detached" });
  dialog = await openDiscovery(page);
  assert.equal(await dialog.getByLabel("SSH password").inputValue(), "");
  assert.equal(await dialog.getByLabel("SSH username").inputValue(), " ops ");
  assert.equal(await dialog.getByLabel("Database host").inputValue(), "10.0.0.9");

  await dialog.getByLabel("SSH password").fill("s3cret");
  await dialog.getByRole("button", { name: "Scan" }).click();
  await dialog.getByRole("button", { name: "Use this" }).click();
  const draft = page.getByRole("dialog", { name: "New Connection" });
  await draft.waitFor();
  assert.equal(tests.length, 0);
  assert.equal(await toast(page, "Couldn't auto-connect").count(), 0);
  assert.equal(await draft.getByLabel("Redis / Valkey URL").inputValue(), "redis://10.0.0.9:6379");
  assert.equal(await draft.getByLabel("SSH password").inputValue(), "");
  await page.keyboard.press("Escape");
  await draft.waitFor({ state: "detached" });
  dialog = await openDiscovery(page);
  assert.equal(await dialog.getByLabel("SSH password").inputValue(), "");
  assert.deepEqual(problems, []);
  await page.close();
});

// save_ssh_host is answered by a stub while the test host does not have it.
test("Save as SSH host: the prompt, a cancel saves nothing, a name saves the login with its password", async () => {
  const { page, problems } = await openApp(browser, host);
  await stubDiscovery(page, () => ({ ok: true, value: [] }));
  const saves = [];
  await stubCommand(page, "save_ssh_host", (args) => {
    saves.push(args);
    return args.host.name === "fail" ? { ok: false, error: { code: "secrets", message: "keychain locked", hint: null } } : { ok: true, value: args.host };
  });
  const dialog = await openDiscovery(page);
  const saveButton = dialog.getByRole("button", { name: "Save as SSH host" });
  assert.equal(await saveButton.isDisabled(), true);
  await dialog.getByLabel("SSH host").fill("bastion.example");
  await dialog.getByLabel("Port").fill("0");
  await dialog.getByLabel("Authentication").click();
  await page.getByRole("option", { name: "Password" }).click();
  await dialog.getByLabel("SSH password").fill("pw");
  await saveButton.click();
  const prompt = page.getByRole("dialog", { name: 'Name this SSH host (e.g. "Prod bastion"):' });
  assert.equal(await prompt.getByLabel("Answer").inputValue(), "bastion.example");
  await prompt.getByRole("button", { name: "Cancel" }).click();
  await prompt.waitFor({ state: "detached" });
  await saveButton.click();
  await prompt.getByLabel("Answer").fill("   ");
  await prompt.getByRole("button", { name: "OK" }).click();
  await prompt.waitFor({ state: "detached" });
  assert.equal(saves.length, 0);

  await saveButton.click();
  await prompt.getByLabel("Answer").fill("  Prod bastion ");
  await page.keyboard.press("Enter");
  await toast(page, "SSH host saved").filter({ hasText: `Reuse "Prod bastion" from any connection's SSH tunnel section.` }).waitFor();
  assert.equal(saves.length, 1);
  assert.equal(saves[0].secret, "pw");
  assert.deepEqual({ ...saves[0].host, id: undefined, createdAt: undefined, updatedAt: undefined }, {
    id: undefined, name: "Prod bastion", host: "bastion.example", port: 22, username: null, auth: { kind: "password" }, createdAt: undefined, updatedAt: undefined,
  });
  await saveButton.click();
  await prompt.getByLabel("Answer").fill("fail");
  await prompt.getByRole("button", { name: "OK" }).click();
  await toast(page, "Could not save SSH host").filter({ hasText: "keychain locked" }).waitFor();
  assert.equal(await dialog.isVisible(), true);
  assert.deepEqual(problems, []);
  await page.close();
});
