// Shared pieces of the browser scenarios: a test host with its own data directory, headless
// Chromium, command calls straight to the back end, and a page that records its problems.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { randomUUID } from "node:crypto";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../ui/package.json"));
export const { chromium } = require("playwright-core");

// `args`: further Chromium switches (the benchmarks lift the frame-rate cap).
export async function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", ...args],
  });
}

// One test host with a fresh data directory; `call` runs a command the way the page does.
// The native dialogs answer `dialogPaths` in order, then cancel.
export async function startHost({ dialogPaths = [] } = {}) {
  const hostPath = process.env.QV_TEST_HOST;
  assert.ok(hostPath, "QV_TEST_HOST must name the quorvane-test-host executable");
  const dataDir = mkdtempSync(join(tmpdir(), "qv-ui-"));
  const proc = spawn(hostPath, ["--data-dir", dataDir, ...dialogPaths.flatMap((p) => ["--dialog-path", p])], { stdio: ["ignore", "pipe", "inherit"] });
  const pageUrl = await new Promise((resolve, reject) => {
    proc.once("exit", (code) => reject(new Error(`test host exited with ${code}`)));
    createInterface({ input: proc.stdout }).once("line", resolve);
  });
  const url = new URL(pageUrl);
  const token = url.searchParams.get("token");
  async function call(name, args = {}) {
    const response = await fetch(`${url.origin}/ipc/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quorvane-Token": token },
      body: JSON.stringify(args),
    });
    const answer = JSON.parse(await response.text());
    if (!answer.ok) throw new Error(`${name}: ${JSON.stringify(answer.error)}`);
    return answer.value;
  }
  return {
    pageUrl,
    origin: url.origin,
    dataDir,
    call,
    stop() {
      proc.kill("SIGTERM");
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// A local profile of the target, as the connection dialog saves a new one.
export function profileFor(name, target, { updatedAt = new Date().toISOString(), color = "#3b82f6", aiEnabled = true } = {}) {
  return {
    id: randomUUID(),
    name,
    environment: "local",
    color,
    readOnly: false,
    aiEnabled,
    target,
    sshTunnel: null,
    createdAt: updatedAt,
    updatedAt,
  };
}

export const sqliteProfile = (name, path, options) => profileFor(name, { engine: "sqlite", path }, options);

// Saves a profile of the test PostgreSQL's database (scripts/test-services) in `host`: a local
// one, or with `fields` (environment, readOnly) in place of the defaults.
export const savePostgresProfile = (host, name, fields = {}) =>
  host.call("save_connection", {
    profile: {
      ...profileFor(name, {
        engine: "postgres",
        host: process.env.QV_PG_HOST ?? "127.0.0.1",
        port: Number(process.env.QV_PG_PORT),
        username: process.env.QV_PG_USER ?? "qv",
        database: process.env.QV_PG_DB ?? "qvtest",
        sslMode: "disable",
        peerAuth: null,
      }),
      ...fields,
    },
    secret: { password: process.env.QV_PG_PASSWORD, sshPassphrase: null },
  });

// Runs a statement as a test's own set-up does: confirmed, no row cap, no time-out.
export const runSetUp = (host, connectionId, statement) =>
  host.call("run_statement", { connectionId, statement, maxRows: 0, timeoutMs: 0, confirmed: true, queryToken: randomUUID(), database: null });

// Every run_statement the page sends, as sent.
export function recordRuns(page) {
  const runs = [];
  page.on("request", (r) => {
    if (r.url().includes("/ipc/run_statement")) runs.push(r.postDataJSON());
  });
  return runs;
}

// A small database with the shapes the explorer meets: tables, a view, an index, blobs and
// names that look like markup or run very long.
export const LONG_NAME = `t_${"x".repeat(198)}`;
export const ODD_NAME = '<b>x</b> "q"';
export const FIXTURE_STATEMENTS = [
  "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT)",
  "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), total REAL, note BLOB)",
  "CREATE INDEX orders_by_customer ON orders(customer_id)",
  "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100",
  "INSERT INTO customers (name, email) VALUES ('Ada', 'ada@example.test'), ('Grace', NULL)",
  "INSERT INTO orders (customer_id, total, note) VALUES (1, 120.5, x'00ff10'), (2, 8, NULL)",
  `CREATE TABLE "${ODD_NAME.replaceAll('"', '""')}" (v TEXT)`,
  `CREATE TABLE ${LONG_NAME} (v TEXT)`,
];

// Saves a SQLite profile on a new file and builds the fixture through the back end itself.
export async function seedFixture(host, name = "shop") {
  const profile = await host.call("save_connection", {
    profile: sqliteProfile(name, join(host.dataDir, `${name}.db`)),
    secret: null,
  });
  await host.call("connect_connection", { id: profile.id });
  for (const statement of FIXTURE_STATEMENTS) await runSetUp(host, profile.id, statement);
  await host.call("disconnect_connection", { id: profile.id });
  return profile;
}

// A fresh page that records console errors, page errors and requests to other origins.
export async function watchedPage(browser, host) {
  const page = await browser.newPage({ viewport: { width: 1360, height: 860 } });
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.protocol !== "data:" && url.protocol !== "blob:" && url.origin !== host.origin)
      problems.push(`request to another origin: ${r.url()}`);
  });
  return { page, problems };
}

export async function openApp(browser, host) {
  const watched = await watchedPage(browser, host);
  await watched.page.goto(host.pageUrl, { waitUntil: "load" });
  await watched.page.getByTestId("app-frame").waitFor();
  return watched;
}

// The editor's chunks are large and the test host is a debug build: a generous bound.
export const editorShown = (page) => page.locator(".monaco-editor").waitFor({ timeout: 120000 });

// Connects the sidebar's profile `name` and opens a query tab on it.
export async function openQueryTab(page, name) {
  await page.getByTestId("connection-row").filter({ hasText: name }).click();
  // The back end keeps a connection open across pages: wait for the open state, not a toast.
  await page.locator('li[data-connected="true"]').filter({ hasText: name }).waitFor();
  await page.getByRole("button", { name: `Actions for ${name}` }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await editorShown(page);
}

// The SSH host book, opened from a new PostgreSQL connection's tunnel section.
export async function openBookFromConnectionDialog(page) {
  await page.getByRole("button", { name: "Add connection" }).click();
  const dialog = page.getByRole("dialog", { name: "New Connection" });
  await dialog.getByLabel("Engine").click();
  await page.getByRole("option", { name: "PostgreSQL" }).click();
  await dialog.getByRole("switch", { name: "SSH tunnel" }).click();
  await dialog.getByRole("button", { name: "Manage saved SSH hosts" }).click();
  const book = page.getByRole("dialog", { name: "SSH hosts" });
  await book.waitFor();
  return { dialog, book };
}

// Answers a command in the page with `answer(args)` (the {ok, value} or {ok, error} object the
// back end would send), for commands the test host does not have yet.
export async function stubCommand(page, name, answer) {
  await page.route(`**/ipc/${name}`, async (route) => {
    const value = await answer(route.request().postDataJSON());
    await route.fulfill({ contentType: "application/json", body: JSON.stringify(value) });
  });
}

// The query editor's text, line by line as drawn (the lines are placed by their offsets).
export async function editorText(page) {
  await page.locator(".monaco-editor .view-line").first().waitFor({ timeout: 120000 });
  return page.locator(".monaco-editor .view-lines").evaluate((v) =>
    [...v.querySelectorAll(".view-line")]
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
      .map((l) => l.textContent.replaceAll("\u00a0", " "))
      .join("\n"),
  );
}

// Types into the query editor as one paste (no auto-closed quotes or brackets).
export async function typeInEditor(page, text) {
  await page.locator(".monaco-editor .view-lines").click({ timeout: 120000 });
  await page.keyboard.insertText(text);
}
