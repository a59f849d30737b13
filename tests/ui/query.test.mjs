// The query tab against a real back end: typing with completion, running the statement at the
// cursor, the grid, copying, exports byte for byte, format and templates, cancel, the
// confirmation round trip on a production profile and the multi-database PostgreSQL tab.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { editorShown, editorText, launchBrowser, openApp, openQueryTab, recordRuns, runSetUp, savePostgresProfile, seedFixture, sqliteProfile, startHost } from "./harness.mjs";

const exportsDir = mkdtempSync(join(tmpdir(), "qv-export-"));
const csvPath = join(exportsDir, "out.csv");
const jsonPath = join(exportsDir, "out.json");
const goneJsonPath = join(exportsDir, "gone.json");

let host, browser, shop, prod;
before(async () => {
  host = await startHost({ dialogPaths: [csvPath, jsonPath, goneJsonPath] });
  browser = await launchBrowser();
  shop = await seedFixture(host, "shop");
  prod = await host.call("save_connection", {
    profile: { ...sqliteProfile("prod", join(host.dataDir, "shop.db")), environment: "production" },
    secret: null,
  });
});
after(async () => {
  await browser?.close();
  host?.stop();
  rmSync(exportsDir, { recursive: true, force: true });
});

// Replaces the editor's text as one paste (no auto-closed quotes), cursor at the end.
async function setText(page, text) {
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  if (text) await page.keyboard.insertText(text);
}

const runShortcut = (page) => page.keyboard.press("Control+Enter");

// Runs `body` with the settings' row limit at `limit` (none for 0), as pages opened in it read it.
async function withRowLimit(limit, body) {
  const saved = await host.call("get_app_settings");
  await host.call("save_app_settings", { settings: { ...saved, defaultRowLimit: limit } });
  try {
    await body();
  } finally {
    await host.call("save_app_settings", { settings: saved });
  }
}
const cells = (page) => page.getByTestId("result-row").evaluateAll((rows) =>
  rows.map((r) => [...r.querySelectorAll('[data-testid="result-cell"]')].map((c) => c.textContent)),
);

// The run is sent a moment after the key (the page first asks where the statements lie): wait
// for the request itself, then for its answer to be drawn.
async function waitForRun(page, runs, count) {
  for (const end = Date.now() + 30000; runs.length < count && Date.now() < end; ) await page.waitForTimeout(20);
  await page.waitForFunction(() => !document.querySelector('[data-testid="query-results"] [role="status"]'));
  assert.equal(runs.length, count);
}

test("completion offers tables and the columns of a table the text names, and Ctrl+Enter runs the statement at the cursor", async () => {
  const { page, problems } = await openApp(browser, host);
  const runs = recordRuns(page);
  await openQueryTab(page, "shop");
  await setText(page, "SELECT 1 AS one;\nSELECT * FROM cus");
  await page.keyboard.press("Control+Space");
  const suggest = page.locator(".suggest-widget .monaco-list-row");
  await suggest.filter({ hasText: "customers" }).first().waitFor();
  await page.keyboard.press("Enter");
  await page.keyboard.insertText(" WHERE em");
  await page.keyboard.press("Control+Space");
  await suggest.filter({ hasText: "email" }).first().waitFor();
  const detail = await page.locator(".suggest-widget .monaco-list-row.focused").textContent();
  assert.match(detail, /email/);
  await page.keyboard.press("Escape");
  await page.keyboard.insertText("ail IS NOT NULL");
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  assert.equal(runs.length, 1);
  assert.equal(runs[0].statement, "SELECT * FROM customers WHERE email IS NOT NULL");
  assert.equal(runs[0].confirmed, false);
  assert.equal(runs[0].maxRows, 500);
  assert.equal(runs[0].timeoutMs, 30000);
  assert.deepEqual(await cells(page), [["1", "Ada", "ada@example.test"]]);
  assert.equal(await page.getByTestId("result-count").textContent(), "1 rows");
  // The cursor on the first line runs the first statement only. The previous result's first
  // cell is "1" too: only a result of one cell is the new one.
  await page.keyboard.press("Control+Home");
  await runShortcut(page);
  await page.waitForFunction(() => {
    const all = document.querySelectorAll('[data-testid="result-cell"]');
    return all.length === 1 && all[0].textContent === "1";
  });
  assert.equal(runs[1].statement, "SELECT 1 AS one");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the grid: NULL and empty text, blobs of 0, 1 and 4096 bytes, markup as text; copy a cell and a row", async () => {
  const { page, problems } = await openApp(browser, host);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
  await openQueryTab(page, "shop");
  await setText(page, "SELECT NULL AS n, '' AS e, zeroblob(0) AS b0, x'01' AS b1, zeroblob(4096) AS b4k, '<b>x</b>' AS html, 9007199254740993 AS big");
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  const [row] = await cells(page);
  assert.deepEqual(row.slice(0, 6), ["NULL", "", "<binary: 0 bytes, base64>", "<binary: 1 bytes, base64>", "<binary: 4096 bytes, base64>", "<b>x</b>"]);
  // Exact once the back end sends wide integers as digits; a number rounds to the nearest double.
  assert.ok(["9007199254740993", "9007199254740992"].includes(row[6]));
  assert.equal(await page.locator('[data-testid="result-grid"] b').count(), 0);
  const nullCell = page.getByTestId("result-cell").first();
  assert.match(await nullCell.getAttribute("class"), /italic/);
  await page.getByTestId("result-cell").nth(5).dblclick();
  await page.getByTestId("toast").filter({ hasText: "Cell copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "<b>x</b>");
  await page.getByTestId("result-row").first().click({ button: "right" });
  await page.getByRole("menuitem", { name: "Copy row" }).click();
  await page.getByTestId("toast").filter({ hasText: "Row copied" }).waitFor();
  assert.equal(
    await page.evaluate(() => navigator.clipboard.readText()),
    `\t\t<binary: 0 bytes, base64>\t<binary: 1 bytes, base64>\t<binary: 4096 bytes, base64>\t<b>x</b>\t${row[6]}`,
  );
  // Double-clicking the row number copies nothing.
  await page.evaluate(() => navigator.clipboard.writeText("unchanged"));
  await page.getByTestId("result-row").first().locator("td").first().dblclick();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "unchanged");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a 5 MB text cell is drawn cut and copied whole; 500 columns draw their headers", async () => {
  const { page, problems } = await openApp(browser, host);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
  await openQueryTab(page, "shop");
  await setText(page, "SELECT printf('%.*c', 5000000, 'x') AS big, 1 AS n");
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  const drawn = await page.getByTestId("result-cell").first().evaluate((c) => c.textContent.length);
  assert.ok(drawn < 5000000);
  await page.getByTestId("result-cell").first().dblclick();
  await page.getByTestId("toast").filter({ hasText: "Cell copied" }).first().waitFor();
  assert.equal(await page.evaluate(async () => (await navigator.clipboard.readText()).length), 5000000);

  const columns = Array.from({ length: 500 }, (_, i) => `${i} AS c${i}`).join(", ");
  await setText(page, `SELECT ${columns}`);
  await runShortcut(page);
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="result-grid"] th').length === 501);
  assert.deepEqual(problems, []);
  await page.close();
});

test("exports: CSV and JSON to the dialog's path, byte for byte", async () => {
  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "shop");
  await setText(page, `SELECT 1 AS "id", 'a,"b"' || char(10) || 'c' AS "x,""y""", NULL AS "id", '' AS e, '=1+1' AS f, x'00ff10' AS b, json_object('k', 1) AS j`);
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export as CSV" }).click();
  await page.getByTestId("toast").filter({ hasText: "Export complete" }).filter({ hasText: csvPath }).waitFor();
  assert.equal(
    readFileSync(csvPath, "utf8"),
    'id,"x,""y""",id,e,f,b,j\r\n1,"a,""b""\nc",,,=1+1,AP8Q,"{""k"":1}"',
  );
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export as JSON" }).click();
  await page.getByTestId("toast").filter({ hasText: "Export complete" }).filter({ hasText: jsonPath }).waitFor();
  const json = readFileSync(jsonPath, "utf8");
  assert.equal(
    json,
    '[\n  {\n    "id": 1,\n    "x,\\"y\\"": "a,\\"b\\"\\nc",\n    "id_2": null,\n    "e": "",\n    "f": "=1+1",\n    "b": "AP8Q",\n    "j": "{\\"k\\":1}"\n  }\n]',
  );
  assert.deepEqual(problems, []);
  await page.close();
});

test("format and templates replace the text; an empty editor and a blank selection send nothing", async () => {
  const { page, problems } = await openApp(browser, host);
  const runs = recordRuns(page);
  await openQueryTab(page, "shop");
  await page.locator(".monaco-editor .view-lines").click();
  await runShortcut(page);
  await setText(page, "   \n  ");
  await page.keyboard.press("Control+A");
  await runShortcut(page);
  await page.getByRole("button", { name: "Run" }).click();
  await page.waitForTimeout(200);
  assert.equal(runs.length, 0);

  await setText(page, "select id,name from customers where id=1 and name='Ada'");
  await page.getByRole("button", { name: "Format query" }).click();
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+A");
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  assert.equal(runs[0].statement, "SELECT\n  id,\n  name\nFROM\n  customers\nWHERE\n  id = 1\n  AND name = 'Ada'");

  await page.getByRole("button", { name: "Templates" }).click();
  assert.equal(await page.getByRole("menu").locator("div").first().textContent(), "sqlite templates");
  await page.getByRole("menuitem", { name: "List tables" }).click();
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+A");
  await runShortcut(page);
  await waitForRun(page, runs, 2);
  assert.equal(runs[1].statement, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
  assert.deepEqual(problems, []);
  await page.close();
});

test("an error mid-run shows the error as text in place of the previous result; a runaway query is cancelled", async () => {
  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "shop");
  await setText(page, "SELECT 'kept' AS v");
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  await setText(page, "SELECT 1; SELECT * FROM \"<i>nope</i>\";");
  await page.keyboard.press("Control+A");
  await runShortcut(page);
  await page.getByTestId("query-error").waitFor();
  assert.match(await page.getByTestId("query-error").textContent(), /<i>nope<\/i>/);
  assert.equal(await page.locator('[data-testid="query-error"] i').count(), 0);
  assert.deepEqual(await cells(page), []);

  const runs = recordRuns(page);
  await setText(page, "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r");
  await page.getByRole("button", { name: "Run" }).click();
  await page.getByRole("button", { name: "Cancel" }).waitFor();
  // While it runs the shortcut does nothing.
  await page.locator(".monaco-editor .view-lines").click();
  await runShortcut(page);
  await page.waitForTimeout(200);
  assert.equal(runs.length, 1);
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByTestId("query-error").filter({ hasText: "operation was cancelled" }).waitFor();
  await page.getByRole("button", { name: "Run" }).waitFor();
  // Problems: the page logs nothing for a failed run.
  assert.deepEqual(problems, []);
  await page.close();
});

test("production: a DELETE asks first; Cancel and Escape send nothing, Run anyway resends the same token confirmed", async () => {
  const { page, problems } = await openApp(browser, host);
  const runs = recordRuns(page);
  await openQueryTab(page, "prod");
  await setText(page, "DELETE FROM orders WHERE id = 999");
  await runShortcut(page);
  const dialog = page.getByTestId("statement-risk-dialog");
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Confirm write on a protected connection/);
  assert.match(await dialog.textContent(), /DELETE FROM orders WHERE id = 999/);
  assert.match(await dialog.textContent(), /Production/);
  assert.notEqual(await page.evaluate(() => document.activeElement?.textContent), "Run anyway");
  await page.getByRole("button", { name: "Cancel", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(runs.length, 1);

  await page.locator(".monaco-editor .view-lines").click();
  await runShortcut(page);
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(runs.length, 2);

  await page.locator(".monaco-editor .view-lines").click();
  await runShortcut(page);
  await dialog.waitFor();
  await page.getByRole("button", { name: "Run anyway" }).click();
  await page.getByTestId("result-count").filter({ hasText: "0 rows affected" }).waitFor();
  assert.equal(runs.length, 4);
  assert.equal(runs[3].queryToken, runs[2].queryToken);
  assert.equal(runs[3].confirmed, true);
  assert.equal(runs[3].statement, runs[2].statement);
  assert.notEqual(runs[2].queryToken, runs[1].queryToken);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a confirmation that arrives while its tab is not shown is dropped with a toast", async () => {
  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "prod");
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/ipc/run_statement", async (route) => {
    await held;
    await route.continue();
  });
  await setText(page, "DELETE FROM orders WHERE id = 999");
  await runShortcut(page);
  await page.getByRole("button", { name: "Actions for prod" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  release();
  await page.getByTestId("toast").filter({ hasText: "Not run — confirmation needed" }).waitFor();
  await page.getByTestId("tab").first().click();
  await editorShown(page);
  assert.equal(await page.getByTestId("statement-risk-dialog").count(), 0);
  await page.getByRole("button", { name: "Run" }).waitFor();
  await page.unroute("**/ipc/run_statement");
  assert.deepEqual(problems, []);
  await page.close();
});

test("text typed while the editor is still on its way is kept, and typing goes on at its caret once the editor is there", async () => {
  const { page, problems } = await openApp(browser, host);
  let arrive;
  const held = new Promise((r) => (arrive = r));
  await page.route("**/assets/query-tab-*.js", async (route) => {
    await held;
    await route.continue();
  });
  await page.getByTestId("connection-row").filter({ hasText: "shop" }).click();
  await page.locator('li[data-connected="true"]').filter({ hasText: "shop" }).waitFor();
  await page.getByRole("button", { name: "Actions for shop" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  const early = page.getByTestId("early-editor");
  await early.getByRole("textbox").click();
  await page.keyboard.type("SELECT 4 AS n", { delay: 70 });
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await early.getByText("Loading the editor…").waitFor();
  arrive();
  await editorShown(page);
  await early.waitFor({ state: "detached" });
  await page.keyboard.type("2", { delay: 70 });
  assert.equal(await editorText(page), "SELECT 42 AS n");
  assert.equal(await page.getByTestId("dirty-dot").count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("tab switches keep each tab's text; the find widget is out of the tab order while hidden", async () => {
  const { page, problems } = await openApp(browser, host);
  const runs = recordRuns(page);
  await openQueryTab(page, "shop");
  await setText(page, "SELECT 'first' AS v");
  await page.getByRole("button", { name: "Actions for shop" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await editorShown(page);
  await setText(page, "SELECT 'second' AS v");
  await page.getByTestId("tab").first().click();
  await page.getByRole("button", { name: "Run" }).click();
  await page.getByTestId("result-row").first().waitFor();
  await page.getByTestId("tab").nth(1).click();
  await page.getByRole("button", { name: "Run" }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="result-cell"]')?.textContent === "second");
  assert.deepEqual(runs.map((r) => r.statement), ["SELECT 'first' AS v", "SELECT 'second' AS v"]);

  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+F");
  await page.locator(".find-widget.visible").waitFor();
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector(".find-widget.visible"));
  const tabbable = await page.locator(".find-widget").evaluate((w) =>
    [...w.querySelectorAll("input, textarea, [tabindex], [role=button], [role=checkbox]")].filter((e) => e.tabIndex >= 0).length,
  );
  assert.equal(tabbable, 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("PostgreSQL without a database: Run waits for a chosen database, then runs against it", { skip: !process.env.QV_PG_PORT }, async () => {
  const pg = await host.call("save_connection", {
    profile: {
      ...sqliteProfile("pg"),
      target: {
        engine: "postgres",
        host: process.env.QV_PG_HOST ?? "127.0.0.1",
        port: Number(process.env.QV_PG_PORT),
        username: process.env.QV_PG_USER ?? "qv",
        database: null,
        sslMode: "disable",
        peerAuth: null,
      },
    },
    secret: { password: process.env.QV_PG_PASSWORD, sshPassphrase: null },
  });
  assert.ok(pg.id);
  const { page, problems } = await openApp(browser, host);
  const runs = recordRuns(page);
  await openQueryTab(page, "pg");
  await setText(page, "SELECT current_database() AS db, 9223372036854775807::bigint AS big");
  assert.equal(await page.getByRole("button", { name: "Run" }).isDisabled(), true);
  await runShortcut(page);
  await page.getByTestId("run-blocked").hover();
  await page.getByRole("tooltip").filter({ hasText: "Choose a database above first" }).first().waitFor();
  assert.equal(runs.length, 0);
  await page.getByRole("combobox", { name: "Database" }).click();
  await page.getByRole("option", { name: process.env.QV_PG_DB ?? "qvtest", exact: true }).click();
  await page.locator(".monaco-editor .view-lines").click();
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  assert.equal(runs[0].database, process.env.QV_PG_DB ?? "qvtest");
  const [[db, big]] = await cells(page);
  assert.equal(db, process.env.QV_PG_DB ?? "qvtest");
  // The digits arrive exactly when the back end sends them as text; as a number they are rounded.
  assert.ok(big === "9223372036854775807" || big === "9223372036854776000");
  assert.deepEqual(problems, []);
  await page.close();
});

test("PostgreSQL json: member names that look like array indexes keep their place at every depth in the grid, a copy and both exports", { skip: !process.env.QV_PG_PORT }, async (t) => {
  const orderCsvPath = join(exportsDir, "order.csv");
  const orderJsonPath = join(exportsDir, "order.json");
  const host = await startHost({ dialogPaths: [orderCsvPath, orderJsonPath] });
  t.after(() => host.stop());
  await savePostgresProfile(host, "pgorder");
  const { page, problems } = await openApp(browser, host);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
  await openQueryTab(page, "pgorder");
  const values = ['{"b":1,"2":2,"a":3}', '{"x":{"10":"t","9":"n"}}', '[{"1":[{"3":0,"b":{"20":1,"4":2}}],"0":null}]'];
  await setText(page, `SELECT ${values.map((v, i) => `'${v}'::json AS j${i}`).join(", ")}`);
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  assert.deepEqual(await cells(page), [values]);
  await page.getByTestId("result-cell").nth(2).dblclick();
  await page.getByTestId("toast").filter({ hasText: "Cell copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), values[2]);
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export as CSV" }).click();
  await page.getByTestId("toast").filter({ hasText: "Export complete" }).filter({ hasText: orderCsvPath }).waitFor();
  assert.equal(readFileSync(orderCsvPath, "utf8"), `j0,j1,j2\r\n${values.map((v) => `"${v.replaceAll('"', '""')}"`).join(",")}`);
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export as JSON" }).click();
  await page.getByTestId("toast").filter({ hasText: "Export complete" }).filter({ hasText: orderJsonPath }).waitFor();
  const exported = readFileSync(orderJsonPath, "utf8");
  JSON.parse(exported);
  assert.equal(
    exported,
    '[\n  {\n    "j0": {\n      "b": 1,\n      "2": 2,\n      "a": 3\n    },\n    "j1": {\n      "x": {\n        "10": "t",\n        "9": "n"\n      }\n    },\n' +
      '    "j2": [\n      {\n        "1": [\n          {\n            "3": 0,\n            "b": {\n              "20": 1,\n              "4": 2\n            }\n          }\n        ],\n        "0": null\n      }\n    ]\n  }\n]',
  );
  assert.deepEqual(problems, []);
  await page.close();
});

test("PostgreSQL production: the confirmation tells a statement the server refused read-only from a keyword match", { skip: !process.env.QV_PG_PORT }, async (t) => {
  const schema = `qv_peek_${process.pid}`;
  const local = await savePostgresProfile(host, "pglocal");
  await host.call("connect_connection", { id: local.id });
  const setUp = (sql) => runSetUp(host, local.id, sql);
  await setUp(`DROP SCHEMA IF EXISTS ${schema} CASCADE`);
  await setUp(`CREATE SCHEMA ${schema}`);
  await setUp(`CREATE TABLE ${schema}.log (v text)`);
  await setUp(`CREATE FUNCTION ${schema}.writer(x text) RETURNS int LANGUAGE plpgsql AS $$BEGIN INSERT INTO ${schema}.log VALUES (x); RETURN 1; END$$`);
  // Labelled STABLE, so the check lets a call through; the server, trying it read-only, refuses.
  await setUp(`CREATE FUNCTION ${schema}.peek(x text) RETURNS int LANGUAGE plpgsql STABLE AS $$BEGIN RETURN ${schema}.writer(x); END$$`);
  t.after(() => setUp(`DROP SCHEMA IF EXISTS ${schema} CASCADE`));
  await savePostgresProfile(host, "pgprod", { environment: "production", readOnly: false });

  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "pgprod");
  const dialog = page.getByTestId("statement-risk-dialog");
  const reason = dialog.getByTestId("statement-risk-reason");
  const serverSaid = dialog.getByTestId("statement-risk-server-message");

  await setText(page, `SELECT ${schema}.peek('x')`);
  await runShortcut(page);
  await dialog.waitFor();
  assert.equal(await reason.textContent(), "The server refused to run this in a read-only trial, because it writes. The refused attempt changed nothing.");
  assert.deepEqual(await serverSaid.allTextContents(), ["The server said: cannot execute INSERT in a read-only transaction"]);
  assert.match(await dialog.textContent(), /WRITES ON THE SERVER/);
  await page.getByRole("button", { name: "Cancel", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  const logged = await setUp(`SELECT count(*)::int AS n FROM ${schema}.log`);
  assert.equal(logged.result.rows[0][0].v, 0, "the refused attempt wrote");

  await setText(page, `UPDATE ${schema}.log SET v = 'y'`);
  await runShortcut(page);
  await dialog.waitFor();
  assert.equal(await reason.textContent(), "This is a best-effort check based on statement keywords, not a guarantee — review it yourself before confirming.");
  assert.equal(await serverSaid.count(), 0);
  assert.match(await dialog.textContent(), /UPDATE/);
  await page.getByRole("button", { name: "Cancel", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("PostgreSQL json and jsonb: integers beyond 2^53 and long decimals keep every digit in the grid and both exports", { skip: !process.env.QV_PG_PORT }, async (t) => {
  // A host of its own: its dialogs answer this test's two paths whichever tests ran before.
  const wideCsvPath = join(exportsDir, "wide.csv");
  const wideJsonPath = join(exportsDir, "wide.json");
  const host = await startHost({ dialogPaths: [wideCsvPath, wideJsonPath] });
  t.after(() => host.stop());
  await savePostgresProfile(host, "pgwide");
  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "pgwide");
  await setText(
    page,
    `SELECT '{"n": 9007199254740993, "min": -9223372036854775808, "d": 0.10000000000000000001, "s": 1.5}'::jsonb AS doc, '[18446744073709551615, 9007199254740991]'::json AS arr`,
  );
  await runShortcut(page);
  await page.getByTestId("result-row").first().waitFor();
  const doc = '{"d":0.10000000000000000001,"n":9007199254740993,"s":1.5,"min":-9223372036854775808}';
  const arr = "[18446744073709551615,9007199254740991]";
  assert.deepEqual(await cells(page), [[doc, arr]]);
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export as CSV" }).click();
  await page.getByTestId("toast").filter({ hasText: "Export complete" }).filter({ hasText: wideCsvPath }).waitFor();
  assert.equal(readFileSync(wideCsvPath, "utf8"), `doc,arr\r\n"${doc.replaceAll('"', '""')}","${arr}"`);
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export as JSON" }).click();
  await page.getByTestId("toast").filter({ hasText: "Export complete" }).filter({ hasText: wideJsonPath }).waitFor();
  assert.equal(
    readFileSync(wideJsonPath, "utf8"),
    '[\n  {\n    "doc": {\n      "d": 0.10000000000000000001,\n      "n": 9007199254740993,\n      "s": 1.5,\n      "min": -9223372036854775808\n    },\n    "arr": [\n      18446744073709551615,\n      9007199254740991\n    ]\n  }\n]',
  );
  assert.deepEqual(problems, []);
  await page.close();
});

test("2,000,000 rows: the grid's range stays inside what the window draws, and its last and middle rows are reachable and right", () => withRowLimit(0, async () => {
  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "shop");
  await setText(page, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) SELECT i FROM n");
  await runShortcut(page);
  await page.getByTestId("result-count").filter({ hasText: "2,000,000 rows" }).waitFor({ timeout: 300000 });
  const grid = page.getByTestId("result-grid");
  // Each drawn row's number and value, and where the last one ends against the view's bottom.
  const drawn = () =>
    grid.evaluate((g) => {
      const rows = [...g.querySelectorAll('[data-testid="result-row"]')];
      const box = g.getBoundingClientRect();
      const shown = rows.filter((r) => {
        const b = r.getBoundingClientRect();
        return b.bottom > box.top + g.querySelector("thead").offsetHeight && b.top < box.top + g.clientHeight;
      });
      return {
        rows: shown.map((r) => [r.cells[0].textContent, r.cells[1].textContent]),
        gap: box.top + g.clientHeight - shown[shown.length - 1].getBoundingClientRect().bottom,
      };
    });
  const scrollTo = async (fraction) => {
    await grid.evaluate((g, f) => (g.scrollTop = f * (g.scrollHeight - g.clientHeight)), fraction);
    await page.waitForTimeout(100);
    return drawn();
  };
  // Below 2^23 px: the real window's compositor draws no rows past 2^24 px, and not to the pixel
  // past 2^23.
  assert.ok((await grid.evaluate((g) => g.scrollHeight)) < 8388608, "past what the window draws exactly");
  const end = await scrollTo(1);
  assert.deepEqual(end.rows.at(-1), ["2000000", "2000000"]);
  // Within the pixel or two that positions this far down are rounded to.
  assert.ok(Math.abs(end.gap) <= 2, `the last row ends ${end.gap} px above the bottom`);
  // Past the 1,290,000th row, where an unmapped range would have ended.
  for (const fraction of [0.7, 0.99]) {
    const { rows } = await scrollTo(fraction);
    const first = Number(rows[0][0]);
    assert.ok(first > 1290000, `row ${first} at ${fraction}`);
    assert.deepEqual(rows, rows.map((_, i) => [String(first + i), String(first + i)]));
  }
  // The wheel takes the view back up and the top shows the first row.
  await grid.hover();
  await page.mouse.wheel(0, -2000);
  const back = await scrollTo(0);
  assert.deepEqual(back.rows[0], ["1", "1"]);
  assert.deepEqual(problems, []);
  await page.close();
}));

// Whether the page's script still reaches a string that contains `marker`, after a full
// collection: the heap snapshot lists every live string by its text with the references to it.
// A string the engine keeps only weakly (a text the DOM once showed) is not reachable.
async function heapHolds(page, marker) {
  const cdp = await page.context().newCDPSession(page);
  const chunks = [];
  cdp.on("HeapProfiler.addHeapSnapshotChunk", (e) => chunks.push(e.chunk));
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  await cdp.detach();
  const { snapshot, nodes, edges, strings } = JSON.parse(chunks.join(""));
  const nf = snapshot.meta.node_fields.length;
  const ef = snapshot.meta.edge_fields.length;
  const nameAt = snapshot.meta.node_fields.indexOf("name");
  const countAt = snapshot.meta.node_fields.indexOf("edge_count");
  const toAt = snapshot.meta.edge_fields.indexOf("to_node");
  const typeAt = snapshot.meta.edge_fields.indexOf("type");
  const weak = snapshot.meta.edge_types[0].indexOf("weak");
  const marked = new Set();
  for (let n = 0; n < nodes.length; n += nf) if (strings[nodes[n + nameAt]].includes(marker)) marked.add(n);
  for (let n = 0, e = 0; n < nodes.length; n += nf) {
    for (const end = e + nodes[n + countAt] * ef; e < end; e += ef)
      if (edges[e + typeAt] !== weak && marked.has(edges[e + toAt])) return true;
  }
  return false;
}

// The bytes of array buffers the page still reaches, after a full collection: an answer's rows
// are held as one such buffer.
async function heapBuffers(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const { backingStorageSize } = await cdp.send("Runtime.getHeapUsage");
  await cdp.detach();
  return backingStorageSize;
}

test("a result replaced by the next run, or whose tab closes, and its export leave none of its rows or text in the page", () => withRowLimit(0, async () => {
  const { page, problems } = await openApp(browser, host);
  const answers = [];
  page.on("response", async (r) => {
    if (r.url().includes("/ipc/run_statement")) answers.push((await r.body()).length);
  });
  await openQueryTab(page, "shop");
  // The marker is made by the statement: the editor's text never holds it whole.
  const marked = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) SELECT 'qv' || 'gone' || i AS v, i FROM n";
  const show = async (sql, count) => {
    await setText(page, sql);
    await runShortcut(page);
    await page.getByTestId("result-count").filter({ hasText: count }).waitFor();
  };
  await show(marked, "20,000 rows");
  const size = answers.at(-1);
  // Scrolled to the end, so rows at both ends have been drawn; exported, so its text was made.
  const grid = page.getByTestId("result-grid");
  await grid.evaluate((g) => (g.scrollTop = g.scrollHeight));
  await page.waitForFunction(() => document.querySelector('[data-testid="result-grid"]').textContent.includes("qvgone20000"));
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export as JSON" }).click();
  await page.getByTestId("toast").filter({ hasText: "Export complete" }).waitFor();
  assert.match(readFileSync(goneJsonPath, "utf8"), /qvgone20000/);
  assert.equal(await heapHolds(page, "qvgone"), true, "the check sees rows that are held");
  const held = await heapBuffers(page);
  await show("SELECT 1 AS one", "1 rows");
  assert.equal(await heapHolds(page, "qvgone"), false, "a replaced result's rows or its export are still held");
  assert.ok(held - (await heapBuffers(page)) > 0.9 * size, "a replaced result's bytes are still held");

  await show(marked, "20,000 rows");
  const shown = await heapBuffers(page);
  await page.getByRole("button", { name: "Actions for shop" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await editorShown(page);
  await page.getByRole("button", { name: "Close Query 1" }).click();
  // The dialog's own Close button comes before its corner's close icon.
  await page.getByRole("dialog").getByRole("button", { name: "Close", exact: true }).first().click();
  await page.getByRole("button", { name: "Close Query 1" }).waitFor({ state: "detached" });
  assert.equal(await heapHolds(page, "qvgone"), false, "a closed tab's rows are still held");
  assert.ok(shown - (await heapBuffers(page)) > 0.9 * size, "a closed tab's bytes are still held");
  assert.deepEqual(problems, []);
  await page.close();
}));
