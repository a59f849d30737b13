// The connection dialog against the real connection commands: a SQLite profile's whole life,
// a PostgreSQL profile whose stored password survives an edit, pasted connection strings,
// environment defaults, the SSH tunnel section and keyboard use.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openApp, startHost, stubCommand } from "./harness.mjs";

const fileDir = mkdtempSync(join(tmpdir(), "qv-ui-files-"));
const DB_PATH = join(fileDir, "café ü.sqlite3");
const PG = {
  host: process.env.QV_PG_HOST ?? "127.0.0.1",
  port: process.env.QV_PG_PORT,
  user: process.env.QV_PG_USER,
  password: process.env.QV_PG_PASSWORD,
  db: process.env.QV_PG_DB,
};

let host, browser;
before(async () => {
  host = await startHost({ dialogPaths: [DB_PATH] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  rmSync(fileDir, { recursive: true, force: true });
});

const row = (page, name) => page.getByTestId("connection-row").filter({ hasText: name });
const toast = (page, title) => page.getByTestId("toast").filter({ hasText: title });

async function openNew(page) {
  await page.getByRole("button", { name: "Add connection" }).click();
  const dialog = page.getByRole("dialog", { name: "New Connection" });
  await dialog.waitFor();
  return dialog;
}

async function choose(page, dialog, label, option) {
  await dialog.getByLabel(label, { exact: true }).click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

async function waitForValue(locator, value) {
  await locator.page().waitForFunction(([el, v]) => el.value === v, [await locator.elementHandle(), value]);
}

// Keys and clicks handed to the page with the times they happened, `step` seconds apart: the
// n-th event happened at n steps. Up to now, so that every time lies after the page's own start.
async function stampedInput(page, step) {
  const cdp = await page.context().newCDPSession(page);
  const start = Date.now() / 1000 - 1;
  const at = (n) => start + n * step;
  return {
    key: (text, n) => cdp.send("Input.dispatchKeyEvent", { type: "keyDown", key: text, text, unmodifiedText: text, timestamp: at(n) }),
    click: async (x, y, n) => {
      for (const [type, m] of [["mousePressed", n], ["mouseReleased", n + 0.5]])
        await cdp.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount: 1, timestamp: at(m) });
    },
  };
}

async function openEdit(page, name) {
  await page.getByRole("button", { name: `Actions for ${name}` }).click();
  await page.getByRole("menuitem", { name: "Edit connection" }).click();
  const dialog = page.getByRole("dialog", { name: "Edit Connection" });
  await dialog.waitFor();
  return dialog;
}

test("SQLite: browse from the file dialog, test, create, edit and delete with confirmation", async () => {
  const NAME = "Ünïcode 数据 — shop";
  const { page, problems } = await openApp(browser, host);
  const dialog = await openNew(page);
  await dialog.getByText("Credentials are stored only in your OS keychain — never written to a file on disk.").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Create connection" }).isDisabled(), true);
  await dialog.getByLabel("Connection name").fill(NAME);
  await dialog.getByText("Choose an existing file, or a new path to create one.").waitFor();
  assert.equal(await dialog.getByLabel("Database file").getAttribute("placeholder"), "/path/to/database.sqlite3");
  await dialog.getByRole("button", { name: "Browse" }).click();
  await waitForValue(dialog.getByLabel("Database file"), DB_PATH);
  await dialog.getByText("Not available for SQLite — it's a local file, not a network service.").waitFor();
  assert.equal(await dialog.getByRole("switch", { name: "SSH tunnel" }).isDisabled(), true);

  // A new path: the test says so and creates nothing; then the file exists and the test connects.
  await dialog.getByRole("button", { name: "Test Connection" }).click();
  const result = dialog.getByTestId("test-result");
  await result.waitFor();
  assert.equal(await result.getAttribute("data-success"), "false");
  assert.match(await result.textContent(), /does not exist yet; connecting creates it\./);
  assert.equal(existsSync(DB_PATH), false);
  writeFileSync(DB_PATH, "");
  await dialog.getByRole("button", { name: "Test Connection" }).click();
  await result.filter({ hasText: /Version: 3\.\d+/ }).waitFor();
  assert.equal(await result.getAttribute("data-success"), "true");
  assert.match(await result.textContent(), /\d+ms/);

  // The queue has no second path: a cancelled dialog leaves the field alone.
  await dialog.getByRole("button", { name: "Browse" }).click();
  const answered = page.waitForResponse((r) => r.url().endsWith("/ipc/test_connection"));
  await dialog.getByRole("button", { name: "Test Connection" }).click();
  await answered;
  await result.waitFor();
  assert.equal(await dialog.getByLabel("Database file").inputValue(), DB_PATH);

  await dialog.getByRole("button", { name: "Create connection" }).click();
  await toast(page, "Connection created").filter({ hasText: NAME }).waitFor();
  await dialog.waitFor({ state: "detached" });
  await row(page, NAME).waitFor();
  const saved = (await host.call("list_connections")).find((p) => p.name === NAME);
  assert.deepEqual(saved.target, { engine: "sqlite", path: DB_PATH });

  let edit = await openEdit(page, NAME);
  assert.equal(await edit.getByLabel("Connection name").inputValue(), NAME);
  assert.equal(await edit.getByLabel("Engine").isDisabled(), true);
  await edit.getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("dialog", { name: `Delete connection "${NAME}"? This cannot be undone.` });
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await confirm.waitFor({ state: "detached" });
  assert.equal(await edit.isVisible(), true);
  assert.ok((await host.call("list_connections")).some((p) => p.id === saved.id));

  await edit.getByRole("button", { name: "Delete" }).click();
  await confirm.getByRole("button", { name: "OK" }).click();
  await toast(page, "Connection deleted").filter({ hasText: NAME }).waitFor();
  await edit.waitFor({ state: "detached" });
  await row(page, NAME).waitFor({ state: "detached" });
  assert.ok(!(await host.call("list_connections")).some((p) => p.id === saved.id));
  assert.deepEqual(problems, []);
  await page.close();
});

test("PostgreSQL: an edit saved with the password empty keeps the stored password", { skip: !PG.port && "no test PostgreSQL" }, async () => {
  const { page, problems } = await openApp(browser, host);
  const saves = [];
  page.on("request", (r) => r.url().endsWith("/ipc/save_connection") && saves.push(r.postDataJSON()));
  const dialog = await openNew(page);
  await choose(page, dialog, "Engine", "PostgreSQL");
  assert.equal(await dialog.getByLabel("Port", { exact: true }).inputValue(), "5432");
  await dialog.getByText("Leave blank to browse every database on the server instead of connecting to one.").waitFor();
  await dialog.getByLabel("Connection name").fill("pg main");
  await dialog.getByLabel("Host", { exact: true }).fill(PG.host);
  await dialog.getByLabel("Port", { exact: true }).fill(PG.port);
  await dialog.getByLabel("Username", { exact: true }).fill(PG.user);
  assert.equal(await dialog.getByLabel("Password", { exact: true }).getAttribute("placeholder"), "••••••••");
  await dialog.getByLabel("Password", { exact: true }).fill(PG.password);
  await dialog.getByLabel("Database", { exact: true }).fill(PG.db);
  await dialog.getByRole("button", { name: "Test Connection" }).click();
  await dialog.locator('[data-testid="test-result"][data-success="true"]').waitFor();
  await dialog.getByRole("button", { name: "Create connection" }).click();
  await toast(page, "Connection created").waitFor();
  assert.deepEqual(saves.at(-1).secret, { password: PG.password });
  const saved = (await host.call("list_connections")).find((p) => p.name === "pg main");
  assert.equal(JSON.stringify(saved).includes(PG.password), false);

  const edit = await openEdit(page, "pg main");
  assert.equal(await edit.getByLabel("Password", { exact: true }).inputValue(), "");
  await edit.getByText("Leave blank to keep the saved password.").waitFor();
  // The test reads no stored secret: without a typed password it fails on the server.
  await edit.getByRole("button", { name: "Test Connection" }).click();
  await edit.locator('[data-testid="test-result"][data-success="false"]').waitFor();
  await edit.getByLabel("Connection name").fill("pg renamed");
  await edit.getByRole("button", { name: "Save changes" }).click();
  await toast(page, "Connection updated").filter({ hasText: "pg renamed" }).waitFor();
  assert.equal(saves.at(-1).secret, null);
  await host.call("connect_connection", { id: saved.id });
  await host.call("disconnect_connection", { id: saved.id });

  // Reopened, the password field is empty again.
  const again = await openEdit(page, "pg renamed");
  assert.equal(await again.getByLabel("Password", { exact: true }).inputValue(), "");
  await page.keyboard.press("Escape");
  await again.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a pasted URI fills the fields and leaves the password only in the masked field; garbage changes nothing", async () => {
  const { page, problems } = await openApp(browser, host);
  const dialog = await openNew(page);
  await choose(page, dialog, "Engine", "PostgreSQL");
  const paste = dialog.getByLabel("Paste a connection string");
  await dialog.getByText("URI or CLI flags — fills in the fields below instead of typing them by hand.").waitFor();
  assert.match(await paste.getAttribute("placeholder"), /^postgresql:\/\/user:.*@host:5432\/db.*-h host -U user -d db$/);
  const fill = dialog.getByRole("button", { name: "Fill in fields" });
  assert.equal(await fill.isDisabled(), true);
  await paste.fill("postgresql://u:p@h:5433/db");
  await fill.click();
  await toast(page, "Connection string parsed").filter({ hasText: "Filled in host, port, username, password, database." }).waitFor();
  assert.equal(await paste.inputValue(), "");
  assert.equal(await dialog.getByLabel("Host", { exact: true }).inputValue(), "h");
  assert.equal(await dialog.getByLabel("Port", { exact: true }).inputValue(), "5433");
  assert.equal(await dialog.getByLabel("Username", { exact: true }).inputValue(), "u");
  assert.equal(await dialog.getByLabel("Database", { exact: true }).inputValue(), "db");
  assert.equal(await dialog.getByLabel("Password", { exact: true }).inputValue(), "p");
  assert.equal(await dialog.getByLabel("Password", { exact: true }).getAttribute("type"), "password");
  const holding = await dialog.locator("input, textarea").evaluateAll((els) =>
    els.filter((e) => e.type !== "password" && (e.value === "p" || e.value.includes(":p@"))).length,
  );
  assert.equal(holding, 0);

  await paste.fill("postgresql://:@:/");
  await fill.click();
  const failed = toast(page, "Couldn't parse that connection string");
  await failed.waitFor();
  assert.equal(await failed.getAttribute("data-variant"), "danger");
  assert.equal(await dialog.getByLabel("Host", { exact: true }).inputValue(), "h");
  assert.equal(await dialog.getByLabel("Port", { exact: true }).inputValue(), "5433");
  assert.match(await failed.textContent(), /Couldn't find a host, user, or database in that string\./);
  assert.equal(await paste.inputValue(), "postgresql://:@:/");

  await choose(page, dialog, "Engine", "MySQL / MariaDB");
  assert.equal(await dialog.getByLabel("Port", { exact: true }).inputValue(), "3306");
  assert.equal(await paste.inputValue(), "");
  assert.match(await paste.getAttribute("placeholder"), /^mysql:\/\/.*:3306\/db.*--host= --port= --user= --password=$/);
  await dialog.getByText("Optional — only sets the default for unqualified table names in the query editor.", { exact: false }).waitFor();
  await choose(page, dialog, "Engine", "Redis / Valkey");
  assert.equal(await dialog.getByLabel("Redis / Valkey URL").inputValue(), "redis://127.0.0.1:6379/0");
  await dialog.getByText("redis:// or rediss://, optionally with a /N database index.").waitFor();
  await dialog.getByText("Optional — Redis 6+ ACL username.").waitFor();
  await choose(page, dialog, "Engine", "MongoDB");
  await dialog.getByText("mongodb:// or mongodb+srv://. Username may be included; password is stored separately.").waitFor();
  assert.match(await dialog.getByLabel("MongoDB URI").getAttribute("placeholder"), /^mongodb:\/\/\w+@.+\/mydb$/);
  await choose(page, dialog, "Engine", "ClickHouse");
  assert.equal(await dialog.getByLabel("ClickHouse HTTP URL").inputValue(), "http://127.0.0.1:8123");
  assert.equal(await dialog.getByLabel("Username", { exact: true }).inputValue(), "default");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a connection string typed at 5 ms a key and Fill in fields clicked at once fills in every key typed before the click", async () => {
  const { page, problems } = await openApp(browser, host);
  const dialog = await openNew(page);
  await choose(page, dialog, "Engine", "PostgreSQL");
  const paste = dialog.getByLabel("Paste a connection string");
  const fill = dialog.getByRole("button", { name: "Fill in fields" });
  const field = (label) => dialog.getByLabel(label, { exact: true });
  const typed = (n) => `postgresql://qv:qvpass@127.0.0.1:${5400 + n}/qvtest${n}`;
  for (let n = 0; n < 3; n++) {
    await paste.pressSequentially(typed(n), { delay: 5 });
    await fill.click();
    await waitForValue(field("Database"), `qvtest${n}`);
    assert.equal(await field("Port").inputValue(), String(5400 + n));
    assert.equal(await paste.inputValue(), "");
  }
  // The window hands the click over ahead of the last six keys typed before it: they are still
  // part of what is filled in.
  const text = typed(9);
  await paste.focus();
  const { key, click } = await stampedInput(page, 0.005);
  const box = await fill.boundingBox();
  for (let i = 0; i < text.length - 6; i++) await key(text[i], i);
  await click(box.x + box.width / 2, box.y + box.height / 2, text.length);
  for (let i = text.length - 6; i < text.length; i++) await key(text[i], i);
  await waitForValue(field("Database"), "qvtest9");
  assert.equal(await field("Host").inputValue(), "127.0.0.1");
  assert.equal(await field("Port").inputValue(), "5409");
  assert.equal(await paste.inputValue(), "");
  assert.deepEqual(problems, []);
  await page.close();
});

test("Production takes the back end's colour and read-only flag over a colour picked before", async () => {
  const expected = await host.call("default_environment_settings", { environment: "production" });
  const { page, problems } = await openApp(browser, host);
  const dialog = await openNew(page);
  await dialog.getByLabel("Color").fill("#123456");
  await dialog.getByTestId("color-value").filter({ hasText: "#123456" }).waitFor();
  const readOnly = dialog.getByRole("switch", { name: "Read-only by default" });
  await dialog.getByText("Blocks mutating statements on this connection entirely, until turned off here.").waitFor();
  await dialog.getByText("Lets the AI panel use this connection's schema/query context when you ask it to.").waitFor();
  assert.equal(await readOnly.getAttribute("aria-checked"), "false");
  await choose(page, dialog, "Environment", "Production");
  await dialog.getByTestId("color-value").filter({ hasText: expected.color }).waitFor();
  assert.equal(await readOnly.getAttribute("aria-checked"), String(expected.readOnly));
  assert.equal(await dialog.getByLabel("Environment").textContent(), "Production");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a port that is not a number gets the validation sentence, not a decoder message", async () => {
  const { page, problems } = await openApp(browser, host);
  const dialog = await openNew(page);
  await choose(page, dialog, "Engine", "PostgreSQL");
  await dialog.getByLabel("Connection name").fill("bad port");
  await dialog.getByLabel("Username", { exact: true }).fill("u");
  for (const port of ["70000", "-1", "5.5", "5432abc", "abc"]) {
    await dialog.getByLabel("Port", { exact: true }).fill(port);
    await dialog.getByRole("button", { name: "Create connection" }).click();
    const box = dialog.getByTestId("problems");
    await box.filter({ hasText: "Port must be between 1 and 65535." }).waitFor();
    assert.deepEqual(await box.locator("li").allTextContents(), ["Port must be between 1 and 65535."], port);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("server texts are shown as text, never as markup", async () => {
  const { page, problems } = await openApp(browser, host);
  await stubCommand(page, "test_connection", () => ({
    ok: true,
    value: { success: false, message: '<img src=x onerror="window.__owned=1"><b>bold</b>', latencyMs: 3, serverVersion: "<i>v</i>" },
  }));
  const dialog = await openNew(page);
  await dialog.getByRole("button", { name: "Test Connection" }).click();
  const result = dialog.getByTestId("test-result");
  await result.waitFor();
  assert.match(await result.textContent(), /<img src=x onerror="window.__owned=1"><b>bold<\/b>/);
  assert.match(await result.textContent(), /Version: <i>v<\/i>/);
  assert.equal(await result.locator("img, b, i").count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  await stubCommand(page, "test_connection", () => ({ ok: false, error: { code: "internal", message: "", hint: null } }));
  await dialog.getByRole("button", { name: "Test Connection" }).click();
  await result.filter({ hasText: "Test failed." }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("the tunnel switched on before SQLite stays on, disabled; connecting meets the back end's refusal", async () => {
  const { page, problems } = await openApp(browser, host);
  const dialog = await openNew(page);
  await choose(page, dialog, "Engine", "PostgreSQL");
  const tunnel = dialog.getByRole("switch", { name: "SSH tunnel" });
  await dialog.getByText("Routes this connection through the SSH host below before reaching the database.").waitFor();
  await tunnel.click();
  await dialog.getByLabel("SSH host").fill("127.0.0.1");
  await choose(page, dialog, "Engine", "SQLite");
  assert.equal(await tunnel.isDisabled(), true);
  assert.equal(await tunnel.getAttribute("aria-checked"), "true");
  await dialog.getByTestId("ssh-box").waitFor();
  await dialog.getByLabel("Connection name").fill("tunnelled file");
  await dialog.getByLabel("Database file").fill(join(fileDir, "t.db"));
  await dialog.getByRole("button", { name: "Test Connection" }).click();
  const result = dialog.locator('[data-testid="test-result"][data-success="false"]');
  await result.filter({ hasText: "SSH tunneling isn't available for SQLite connections" }).waitFor();
  await dialog.getByRole("button", { name: "Create connection" }).click();
  await toast(page, "Connection created").waitFor();
  await row(page, "tunnelled file").click();
  const refused = toast(page, "Could not connect to tunnelled file");
  await refused.filter({ hasText: "SSH tunneling isn't available for SQLite connections" }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

const HOSTS = [
  { id: "6b1b6e9e-4a4e-4c1e-9a57-0a0d3c1d2e01", name: "bastion", host: "bastion.example", port: 2222, username: "ops",
    auth: { kind: "private_key", path: "/keys/id" }, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z" },
];

// list_ssh_hosts is answered by a stub while the test host does not have the SSH host commands.
test("SSH tunnel: a saved host fills the fields, editing its port detaches it; peer authentication", async () => {
  const { page, problems } = await openApp(browser, host);
  await stubCommand(page, "list_ssh_hosts", () => ({ ok: true, value: HOSTS }));
  const dialog = await openNew(page);
  await choose(page, dialog, "Engine", "PostgreSQL");
  await dialog.getByRole("switch", { name: "SSH tunnel" }).click();
  await dialog.getByText("Reuses that host's settings — and its stored password, if any.").waitFor();
  const saved = dialog.getByLabel("Saved host");
  assert.equal(await saved.textContent(), "Enter manually");
  await choose(page, dialog, "Saved host", "bastion");
  assert.equal(await dialog.getByLabel("SSH host").inputValue(), "bastion.example");
  assert.equal(await dialog.getByLabel("Port", { exact: true }).nth(0).inputValue(), "5432");
  const sshPort = dialog.getByTestId("ssh-box").getByLabel("Port", { exact: true });
  assert.equal(await sshPort.inputValue(), "2222");
  assert.equal(await dialog.getByLabel("SSH username").inputValue(), "ops");
  assert.equal(await dialog.getByLabel("Private key path").inputValue(), "/keys/id");
  await dialog.getByText("Leave blank to use the saved host's stored passphrase.").waitFor();
  assert.equal(await saved.textContent(), "bastion");
  await sshPort.fill("2223");
  await saved.filter({ hasText: "Enter manually" }).waitFor();
  await dialog.getByText("Leave blank if the key isn't encrypted.").waitFor();

  await choose(page, dialog, "Authentication", "Password");
  await dialog.getByLabel("SSH password").waitFor();
  await choose(page, dialog, "Authentication", "Automatic (SSH agent / default key)");
  await dialog.getByText("Tries your running SSH agent first, then the default key files in ~/.ssh", { exact: false }).waitFor();
  await dialog.getByText("Leave blank to use your local OS username, like a bare `ssh host` does.").waitFor();

  await dialog.getByLabel("Port", { exact: true }).nth(0).fill("5433");
  await dialog.getByRole("switch", { name: "Peer authentication via Unix socket" }).click();
  assert.equal(await dialog.getByLabel("Unix socket path").inputValue(), "/var/run/postgresql/.s.PGSQL.5433");
  await dialog.getByText("The default matches Debian/Ubuntu; adjust for other distros.").waitFor();
  await dialog.getByText("Not used — peer authentication below skips the database password entirely.").waitFor();
  await dialog.getByText("Typically matches the OS user below, under peer authentication.").waitFor();
  assert.equal(await dialog.getByLabel("Password", { exact: true }).isDisabled(), true);
  await dialog.getByText('Only passwordless if the SSH login itself is mapped in pg_hba.conf/pg_ident.conf — pick "Another OS user" for the common case of logging in as an admin account and switching to postgres.').waitFor();
  await choose(page, dialog, "Connect as", "Another OS user (sudo/su)");
  assert.equal(await dialog.getByLabel("OS user").inputValue(), "postgres");
  await dialog.getByText("Switched to automatically — root uses su, everyone else uses non-interactive sudo. This is the su - postgres step, done for you.").waitFor();
  await page.screenshot({ path: join(tmpdir(), "qv-connection-dialog-peer.png") });

  await choose(page, dialog, "Engine", "MySQL / MariaDB");
  await dialog.getByRole("switch", { name: "Peer authentication via Unix socket" }).click();
  assert.equal(await dialog.getByLabel("Unix socket path").inputValue(), "/var/run/mysqld/mysqld.sock");
  await dialog.getByText("Only passwordless if the SSH login's OS username exactly matches a MySQL/MariaDB account using the unix_socket/auth_socket plugin", { exact: false }).waitFor();
  await dialog.getByText(/switching to root\.$/).waitFor();
  await choose(page, dialog, "Engine", "MongoDB");
  await dialog.getByText("Only works for a single-host mongodb:// URI — mongodb+srv:// and multi-host replica-set lists can't be tunneled to one local port.").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("keys typed into one field then another at speed land where they were typed, even when the click overtakes them", async () => {
  const { page, problems } = await openApp(browser, host);
  const dialog = await openNew(page);
  await choose(page, dialog, "Engine", "Redis / Valkey");
  const url = dialog.getByLabel("Redis / Valkey URL");
  const user = dialog.getByLabel("Username");
  await url.fill("");
  await url.focus();
  // Every event stamped with the time it happened, 30 ms apart; when the page is busy the window
  // hands the click over ahead of the keys typed before it, which is sent here in that order.
  const { key, click } = await stampedInput(page, 0.03);
  const typed = "redis://127.0.0.1:36149/0";
  const box = await user.boundingBox();
  for (let i = 0; i < 20; i++) await key(typed[i], i);
  await click(box.x + 10, box.y + box.height / 2, typed.length);
  for (let i = 20; i < typed.length; i++) await key(typed[i], i);
  await key("q", typed.length + 1);
  await key("v", typed.length + 2);
  await waitForValue(user, "qv");
  assert.equal(await url.inputValue(), typed);
  assert.deepEqual(problems, []);
  await page.close();
});

test("keyboard: labels name their controls, Space toggles a switch, selects work by key, the host book stacks on top", async () => {
  const { page, problems } = await openApp(browser, host);
  await stubCommand(page, "list_ssh_hosts", () => ({ ok: true, value: [] }));
  const dialog = await openNew(page);
  await dialog.getByLabel("Connection name").focus();
  await page.keyboard.type("keys only");
  const readOnly = dialog.getByRole("switch", { name: "Read-only by default" });
  await readOnly.focus();
  await page.keyboard.press("Space");
  assert.equal(await readOnly.getAttribute("aria-checked"), "true");
  await page.keyboard.press("Space");
  assert.equal(await readOnly.getAttribute("aria-checked"), "false");

  await dialog.getByLabel("Engine").focus();
  await page.keyboard.press("Enter");
  const highlighted = (name) => page.locator('[role="option"][data-highlighted]').filter({ hasText: name }).waitFor();
  await highlighted("SQLite");
  // From SQLite up to PostgreSQL, the first engine; each key waits for the list to follow.
  await page.keyboard.press("ArrowUp");
  await highlighted("MySQL / MariaDB");
  await page.keyboard.press("ArrowUp");
  await highlighted("PostgreSQL");
  await page.keyboard.press("Enter");
  await dialog.getByLabel("Engine").filter({ hasText: "PostgreSQL" }).waitFor();
  assert.equal(await dialog.getByLabel("Port", { exact: true }).inputValue(), "5432");
  await dialog.getByLabel("SSL / TLS").focus();
  await page.keyboard.press("Enter");
  await highlighted("Prefer");
  await page.keyboard.press("ArrowDown");
  await highlighted("Require");
  await page.keyboard.press("Enter");
  await dialog.getByLabel("SSL / TLS").filter({ hasText: "Require" }).waitFor();

  await dialog.getByRole("switch", { name: "SSH tunnel" }).focus();
  await page.keyboard.press("Space");
  await dialog.getByRole("button", { name: "Manage saved SSH hosts" }).click();
  const book = page.getByRole("dialog", { name: "SSH hosts" });
  await book.getByText("No saved SSH hosts yet.").waitFor();
  for (let n = 0; n < 6; n++) {
    await page.keyboard.press("Tab");
    assert.equal(await book.evaluate((b) => b.contains(document.activeElement)), true, `tab ${n}`);
  }
  await page.keyboard.press("Escape");
  await book.waitFor({ state: "detached" });
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await dialog.getByLabel("Connection name").inputValue(), "keys only");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});
