// The embedded front end served by quorvane-test-host, driven in headless Chromium:
// the first screen, failures at start-up, listings that fail and the content-security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { join } from "node:path";
import {
  launchBrowser, openApp, openBookFromConnectionDialog, openQueryTab, runSetUp, sqliteProfile, startHost, stubCommand, watchedPage,
} from "./harness.mjs";

let host, browser;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
});

test("the page loads cleanly into the frame with an empty store", async () => {
  const { page, problems } = await openApp(browser, host);
  assert.equal(await page.title(), "Quorvane");
  await page.getByText("No connections yet.").waitFor();
  await page.getByTestId("welcome-screen").waitFor();
  assert.equal(await page.getByText("Recent connections").count(), 0);
  assert.equal(await page.getByTestId("schema-note").textContent(), "Select or create a connection to browse its schema.");
  assert.equal(await page.getByTestId("toast").count(), 0);
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByTestId("settings-version").filter({ hasText: "Version 0.1.0" }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

for (const [name, error, shown] of [
  ["a plain-text failure", "Command list_connections not found", "Command list_connections not found"],
  ["an AppError failure", { code: "internal", message: "store is unreadable", hint: "Restart." }, "store is unreadable"],
]) {
  test(`a failed load of the profiles shows its error, never the empty-list text: ${name}`, async () => {
    const { page, problems } = await watchedPage(browser, host);
    await page.route("**/ipc/list_connections", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error }) }),
    );
    await page.goto(host.pageUrl, { waitUntil: "load" });
    await page.getByTestId("connections-error").waitFor();
    assert.equal(await page.getByTestId("connections-error").textContent(), shown);
    const toast = page.getByTestId("toast").filter({ hasText: "Could not load connections" });
    await toast.waitFor();
    assert.equal(await toast.getAttribute("data-variant"), "danger");
    assert.match(await toast.textContent(), new RegExp(shown));
    assert.equal(await page.getByText("No connections yet.").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The History tab of a query tab on the profile `name`, and the SSH host book, in one page.
async function openListings(page, name) {
  await openQueryTab(page, name);
  await page.getByTestId("bottom-panel").getByRole("tab", { name: "History" }).click();
  await page.getByTestId("history").waitFor();
  const { book } = await openBookFromConnectionDialog(page);
  return book;
}

test("a failed listing of the SSH hosts or the history shows its error where the list would be", async () => {
  const own = await startHost();
  try {
    await own.call("save_connection", { profile: sqliteProfile("notes", join(own.dataDir, "notes.db")), secret: null });
    const { page, problems } = await watchedPage(browser, own);
    const failure = (message) => () => ({ ok: false, error: { code: "internal", message, hint: null } });
    await stubCommand(page, "list_ssh_hosts", failure("store is unreadable"));
    await stubCommand(page, "list_query_history", failure(""));
    await page.goto(own.pageUrl, { waitUntil: "load" });
    const book = await openListings(page, "notes");
    assert.equal(await page.getByTestId("history-error").textContent(), "Failed to load.");
    assert.equal(await page.getByText("No queries run yet.").count(), 0);
    assert.equal(await book.getByTestId("ssh-hosts-error").textContent(), "store is unreadable");
    assert.equal(await book.getByText("No saved SSH hosts yet.").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    own.stop();
  }
});

// The message of the AppError a command fails with.
const failureOf = (host, name, args = {}) =>
  host.call(name, args).then(
    () => assert.fail(`${name} answered a list`),
    (e) => JSON.parse(e.message.slice(name.length + 2)).message,
  );

test(
  "a stored row that no longer reads fails its whole listing, and the window shows that row's error",
  async () => {
    const own = await startHost();
    const writeStore = (sql) => execFileSync("sqlite3", ["-bail", "-cmd", ".timeout 5000", join(own.dataDir, "metadata.sqlite3"), sql]);
    try {
      const notes = await own.call("save_connection", { profile: sqliteProfile("notes", join(own.dataDir, "notes.db")), secret: null });
      await own.call("save_connection", { profile: sqliteProfile("broken", join(own.dataDir, "broken.db")), secret: null });
      const now = new Date().toISOString();
      for (const name of ["jump", "bastion"])
        await own.call("save_ssh_host", { host: { id: randomUUID(), name, host: "127.0.0.1", port: 22, username: "qv", auth: { kind: "auto" }, createdAt: now, updatedAt: now }, secret: null });
      await own.call("connect_connection", { id: notes.id });
      for (const statement of ["SELECT 1", "SELECT 2"]) await runSetUp(own, notes.id, statement);
      writeStore(`UPDATE ssh_hosts SET host_json = '[]' WHERE name = 'jump';
        UPDATE query_history SET executed_at = 'yesterday' WHERE statement = 'SELECT 1';`);
      const hostsFailure = await failureOf(own, "list_ssh_hosts");
      const historyFailure = await failureOf(own, "list_query_history", { connectionId: null, limit: 200 });
      assert.match(hostsFailure, /^corrupt SSH host: /);
      assert.match(historyFailure, /^invalid stored timestamp 'yesterday': /);

      const { page, problems } = await openApp(browser, own);
      const book = await openListings(page, "notes");
      assert.equal(await page.getByTestId("history-error").textContent(), historyFailure);
      assert.equal(await page.getByTestId("history-row").count(), 0);
      assert.equal(await book.getByTestId("ssh-hosts-error").textContent(), hostsFailure);
      assert.equal(await book.getByTestId("ssh-host-row").count(), 0);

      writeStore(`UPDATE connection_profiles SET profile_json = '{"id":' WHERE name = 'broken'`);
      const profilesFailure = await failureOf(own, "list_connections");
      assert.match(profilesFailure, /^corrupt connection profile: /);
      await page.reload({ waitUntil: "load" });
      await page.getByTestId("connections-error").waitFor();
      assert.equal(await page.getByTestId("connections-error").textContent(), profilesFailure);
      assert.equal(await page.getByTestId("connection-row").count(), 0);
      assert.equal(await page.getByText("No connections yet.").count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      own.stop();
    }
  },
);

test("a script from another origin is refused by the policy", async () => {
  const { page } = await watchedPage(browser, host);
  const violations = [];
  page.on("console", (m) => violations.push(m.text()));
  await page.goto(host.pageUrl, { waitUntil: "load" });
  await page.getByTestId("app-frame").waitFor();
  const ran = await page.evaluate(async () => {
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true";
    document.body.appendChild(inline);
    return window.__inlineRan === true;
  });
  assert.equal(ran, false);
  assert.ok(violations.some((v) => v.includes("Content Security Policy")));
  await page.close();
});
