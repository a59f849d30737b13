// Ctrl+Enter in the query editor against the MariaDB and MongoDB servers of
// scripts/test-services: the statement at the cursor is the piece the back end cuts, so inside
// a procedure's body it is the whole CREATE PROCEDURE, never the body's DELETE, and of two
// MongoDB calls it is the one call the cursor is in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { launchBrowser, openApp, profileFor, recordRuns, runSetUp, startHost } from "./harness.mjs";

const port = process.env.QV_MARIADB_PORT;
const mongoUrl = process.env.QV_MONGO_URL;
// Names of this run's own, beside the other tests' objects in the shared database.
const suffix = randomUUID().replaceAll("-", "").slice(0, 12);
const table = `cursor_t_${suffix}`;
const procedure = `cursor_p_${suffix}`;
let host, browser, conn;

const run = (statement) => runSetUp(host, conn.id, statement);

before(async () => {
  if (!port && !mongoUrl) return;
  host = await startHost();
  browser = await launchBrowser();
  if (!port) return;
  conn = await host.call("save_connection", {
    profile: profileFor(
      "maria",
      {
        engine: "mysql",
        host: "127.0.0.1",
        port: Number(port),
        username: process.env.QV_MARIADB_USER,
        database: process.env.QV_MARIADB_DB,
        sslMode: "disable",
        peerAuth: null,
      },
      { aiEnabled: false },
    ),
    secret: { password: process.env.QV_MARIADB_PASSWORD, sshPassphrase: null },
  });
  await host.call("connect_connection", { id: conn.id });
  await run(`CREATE TABLE ${table} (id INT PRIMARY KEY)`);
  await run(`INSERT INTO ${table} VALUES (1), (2), (3)`);
});
after(async () => {
  if (conn) {
    await run(`DROP PROCEDURE IF EXISTS ${procedure}`);
    await run(`DROP TABLE IF EXISTS ${table}`);
  }
  await browser?.close();
  host?.stop();
});

// A new query tab of the connection named `name`, its editor empty and focused.
async function newQueryTab(page, name) {
  await page.getByTestId("connection-row").filter({ hasText: name }).click();
  await page.locator('li[data-connected="true"]').filter({ hasText: name }).waitFor();
  await page.getByRole("button", { name: `Actions for ${name}` }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await page.locator(".monaco-editor").waitFor({ timeout: 120000 });
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
}

test("Ctrl+Enter inside a procedure body creates the procedure and deletes nothing", { skip: !port && "QV_MARIADB_PORT is not set" }, async () => {
  const { page, problems } = await openApp(browser, host);
  const runs = recordRuns(page);
  await newQueryTab(page, "maria");

  // Unindented: the editor indents pasted lines after an indented one.
  const create = `CREATE PROCEDURE ${procedure}()\nBEGIN\nSELECT 1;\nDELETE FROM ${table};\nEND`;
  await page.keyboard.insertText(`${create};\nSELECT 2;`);
  // The cursor inside the DELETE of the body: line 4, after "DEL".
  await page.keyboard.press("Control+Home");
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
  const answered = page.waitForResponse((r) => r.url().includes("/ipc/run_statement"));
  await page.keyboard.press("Control+Enter");
  const answer = await (await answered).json();
  assert.equal(answer.ok, true, JSON.stringify(answer.error));
  assert.equal(runs.length, 1);
  assert.equal(runs[0].statement, create);

  // The procedure exists and the table kept every row.
  const routines = await run(
    `SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME = '${procedure}'`,
  );
  assert.equal(routines.result.rows.length, 1);
  const ids = await run(`SELECT id FROM ${table} ORDER BY id`);
  assert.deepEqual(ids.result.rows.map((r) => String(r[0].v)), ["1", "2", "3"]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("Ctrl+Enter in the first of two MongoDB calls runs that call alone", { skip: !mongoUrl && "QV_MONGO_URL is not set" }, async () => {
  const mongo = await host.call("save_connection", {
    profile: profileFor("mongo", { engine: "mongodb", uri: `${mongoUrl}cursor_${suffix}` }, { aiEnabled: false }),
    secret: null,
  });
  await host.call("connect_connection", { id: mongo.id });
  await runSetUp(host, mongo.id, 'db.c.insertOne({"_id": 1, "from": "c"})');
  await runSetUp(host, mongo.id, 'db.d.insertOne({"_id": 2, "from": "d"})');
  try {
    const { page, problems } = await openApp(browser, host);
    const runs = recordRuns(page);
    await newQueryTab(page, "mongo");
    await page.keyboard.insertText("db.c.find({}); db.d.find({})");
    // The cursor inside the first call's braces.
    await page.keyboard.press("Control+Home");
    for (let i = 0; i < 11; i++) await page.keyboard.press("ArrowRight");
    const answered = page.waitForResponse((r) => r.url().includes("/ipc/run_statement"));
    await page.keyboard.press("Control+Enter");
    const answer = await (await answered).json();
    assert.equal(answer.ok, true, JSON.stringify(answer.error));
    assert.deepEqual(runs.map((r) => r.statement), ["db.c.find({})"]);
    const { columns, rows } = answer.value.result;
    const from = columns.findIndex((c) => c.name === "from");
    assert.deepEqual(rows.map((r) => r[from].v), ["c"]);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await runSetUp(host, mongo.id, "db.c.drop()");
    await runSetUp(host, mongo.id, "db.d.drop()");
  }
});
