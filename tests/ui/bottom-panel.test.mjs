// The bottom panel against a real back end: Results and Messages, the History (a 10 KB
// statement collapsed, rerun in a new tab, clear with Cancel and Escape keeping it), Explain
// on SQLite kept across two query tabs of one connection, a write planned but not run by
// Explain on a production profile, the arrow keys between the panel's tabs and the resize
// handle's bounds.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { editorShown, editorText, launchBrowser, openApp, openQueryTab, recordRuns, runSetUp, savePostgresProfile, seedFixture, sqliteProfile, startHost } from "./harness.mjs";

let host, browser, shop, prod;
const LONG = `SELECT 1 AS a,\n${"  'padding padding padding padding' AS p,\n".repeat(250)}  2 AS b`;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  shop = await seedFixture(host, "shop");
  prod = await host.call("save_connection", {
    profile: { ...sqliteProfile("prod", join(host.dataDir, "shop.db")), environment: "production" },
    secret: null,
  });
  await host.call("connect_connection", { id: shop.id });
  await runSetUp(host, shop.id, LONG);
});
after(async () => {
  await browser?.close();
  host?.stop();
});

async function setText(page, text) {
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  if (text) await page.keyboard.insertText(text);
}

const bottomTab = (page, name) => page.getByTestId("bottom-panel").getByRole("tab", { name });
const tabTitles = (page) => page.getByTestId("tab").allTextContents();

test("results, messages, history (collapsed line, rerun, clear with Cancel/Escape/OK), arrow keys and the resize bounds", async () => {
  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "shop");
  const results = page.getByTestId("query-results");
  assert.equal(await results.textContent(), "Run the query (Ctrl+Enter) to see results here.");
  await setText(page, "SELECT 'x' AS v");
  await page.keyboard.press("Control+Enter");
  await page.getByTestId("result-row").first().waitFor();
  await bottomTab(page, "Messages").click();
  await page.getByText("No messages for the last run.").waitFor();

  // Arrow keys move between the panel's tabs.
  await bottomTab(page, "Messages").focus();
  await page.keyboard.press("ArrowRight");
  await page.getByTestId("history").waitFor();
  assert.equal(await bottomTab(page, "History").getAttribute("aria-selected"), "true");
  await page.getByTestId("history-row").first().waitFor();
  const lines = await page.getByTestId("history-statement").allTextContents();
  assert.equal(lines[0], "SELECT 'x' AS v");
  const long = lines.find((l) => l.startsWith("SELECT 1 AS a,"));
  assert.equal([...long].length, 90);
  assert.ok(long.endsWith("…") && !long.includes("\n") && !long.includes("  "));
  const count = await page.getByTestId("history-row").count();
  assert.equal(await page.getByTestId("history-count").textContent(), `${count} entries`);

  // Rerun an entry: a new tab with the statement as text, not run.
  const runs = recordRuns(page);
  await page.getByTestId("history-row").first().click();
  await editorShown(page);
  assert.deepEqual(await tabTitles(page), ["Query 1", "Query 2"]);
  assert.equal(await editorText(page), "SELECT 'x' AS v");
  assert.equal(runs.length, 0);

  // Clear: Cancel and Escape keep the list; the dialog is modal.
  await page.getByRole("button", { name: "Clear" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Clear all local query history? This cannot be undone.").waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Clear" }).click();
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.getByTestId("history-row").count(), count);
  assert.equal((await host.call("list_query_history", { connectionId: null, limit: 200 })).length, count);
  await page.getByRole("button", { name: "Clear" }).click();
  await dialog.getByRole("button", { name: "OK" }).click();
  await page.getByText("No queries run yet.").waitFor();
  assert.equal((await host.call("list_query_history", { connectionId: null, limit: 200 })).length, 0);

  // The resize handle: dragging keeps the height within 120..640.
  const panel = page.getByTestId("bottom-panel");
  const handle = await page.getByTestId("bottom-panel-resize").boundingBox();
  await page.mouse.move(handle.x + 50, handle.y + 1);
  await page.mouse.down();
  await page.mouse.move(handle.x + 50, handle.y - 2000, { steps: 4 });
  assert.equal((await panel.boundingBox()).height, 640);
  await page.mouse.move(handle.x + 50, handle.y + 2000, { steps: 4 });
  assert.equal((await panel.boundingBox()).height, 120);
  await page.mouse.up();
  await page.getByRole("button", { name: "Collapse bottom panel" }).click();
  assert.equal((await panel.boundingBox()).height, 32);
  await bottomTab(page, "Results").click();
  assert.equal((await panel.boundingBox()).height, 120);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a PostgreSQL plan keeps its indentation in the grid, each node on one line", { skip: !process.env.QV_PG_PORT }, async () => {
  await savePostgresProfile(host, "pgplan");
  const { page, problems } = await openApp(browser, host);
  await openQueryTab(page, "pgplan");
  await setText(page, "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' ORDER BY 1");
  await bottomTab(page, "Explain").click();
  await page.getByRole("button", { name: "Run EXPLAIN" }).click();
  const explain = page.getByTestId("explain");
  await explain.getByTestId("result-row").first().waitFor();
  // Each line as drawn, where its first visible character starts, and the row's height.
  const lines = await explain.getByTestId("result-cell").evaluateAll((cells) =>
    cells.map((c) => {
      const text = c.firstChild;
      const range = document.createRange();
      const at = text.textContent.search(/\S/);
      range.setStart(text, at);
      range.setEnd(text, at + 1);
      return { text: text.textContent, left: range.getBoundingClientRect().left - c.getBoundingClientRect().left, height: c.getBoundingClientRect().height };
    }),
  );
  assert.ok(!lines[0].text.startsWith(" "), lines[0].text);
  const nested = lines.filter((l) => /^ +->  /.test(l.text));
  assert.ok(nested.length >= 2, JSON.stringify(lines.map((l) => l.text)));
  // Drawn deeper by as many characters as it has spaces, on a row of its own height.
  const charWidth = (nested[0].left - lines[0].left) / nested[0].text.search(/\S/);
  assert.ok(charWidth > 5 && charWidth < 9, `a space is ${charWidth} px`);
  for (const l of lines) {
    assert.ok(Math.abs(l.left - lines[0].left - charWidth * l.text.search(/\S/)) < 1, JSON.stringify(l));
    assert.equal(Math.round(l.height), 26);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("a history listing that fails on an unreadable row shows its error and no count", async (t) => {
  // A host of its own: its history is spoilt on purpose, through a profile of its own store.
  const spoilt = await startHost();
  t.after(() => spoilt.stop());
  const store = await spoilt.call("save_connection", {
    profile: sqliteProfile("store", join(spoilt.dataDir, "metadata.sqlite3")),
    secret: null,
  });
  await spoilt.call("connect_connection", { id: store.id });
  await runSetUp(spoilt, store.id, "SELECT 1");
  await runSetUp(spoilt, store.id, "UPDATE query_history SET status = 'unreadable'");
  const { page, problems } = await openApp(browser, spoilt);
  await openQueryTab(page, "store");
  await bottomTab(page, "History").click();
  const error = page.getByTestId("history-error");
  await error.waitFor();
  assert.match(await error.textContent(), /unreadable/);
  assert.equal(await page.getByTestId("history-count").count(), 0);
  assert.equal(await page.getByTestId("history-row").count(), 0);
  // Cleared, the listing reads again: the count is back.
  await page.getByRole("button", { name: "Clear" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "OK" }).click();
  await page.getByText("No queries run yet.").waitFor();
  assert.equal(await page.getByTestId("history-count").textContent(), "0 entries");
  assert.deepEqual(problems, []);
  await page.close();
});

test("explain a SELECT on SQLite, kept across two query tabs of one connection; a plain Explain of a write on a production profile plans it and runs nothing", async () => {
  const { page, problems } = await openApp(browser, host);
  const runs = recordRuns(page);
  await openQueryTab(page, "shop");
  await setText(page, "SELECT * FROM customers WHERE id = 1");
  await bottomTab(page, "Explain").click();
  await page.getByRole("button", { name: "Run EXPLAIN" }).click();
  const explain = page.getByTestId("explain");
  await explain.getByTestId("result-row").first().waitFor();
  assert.equal(runs.at(-1).statement, "EXPLAIN SELECT * FROM customers WHERE id = 1");
  assert.equal(runs.at(-1).confirmed, false);
  assert.equal(runs.at(-1).maxRows, 500);
  const planRows = await explain.getByTestId("result-row").count();
  // A second query tab of the same connection keeps the plan; switching back too.
  await page.getByRole("button", { name: "Actions for shop" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await editorShown(page);
  assert.equal(await explain.getByTestId("result-row").count(), planRows);
  await page.getByTestId("tab").first().click();
  assert.equal(await explain.getByTestId("result-row").count(), planRows);

  // Production profile, "SELECT 1; DELETE FROM customers" with the cursor on the DELETE.
  await openQueryTab(page, "prod");
  assert.equal(await explain.getByTestId("result-row").count(), 0);
  await setText(page, "SELECT 1; DELETE FROM customers");
  const before = runs.length;
  await page.getByRole("button", { name: "Run EXPLAIN" }).click();
  // A plain EXPLAIN only plans the write: it is a read and shows its plan; nothing is deleted.
  await explain.getByTestId("result-row").first().waitFor();
  assert.equal(runs.length, before + 1);
  assert.equal(runs.at(-1).statement, "EXPLAIN DELETE FROM customers");
  assert.equal(runs.at(-1).confirmed, false);
  assert.equal(await page.getByRole("dialog").count(), 0);
  const count = await runSetUp(host, shop.id, "SELECT count(*) FROM customers");
  assert.deepEqual(count.result.rows, [[{ t: "Int", v: 2 }]]);
  // A selection of both statements is refused without a request.
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+A");
  await page.getByRole("button", { name: "Run EXPLAIN" }).click();
  await page.getByTestId("explain-error").filter({ hasText: "Select one statement to explain." }).waitFor();
  assert.equal(runs.length, before + 1);
  // The cursor on the SELECT explains it.
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+Home");
  const explained = page.waitForResponse((r) => r.url().endsWith("/ipc/run_statement"));
  await page.getByRole("button", { name: "Run EXPLAIN" }).click();
  await explained;
  await explain.getByTestId("result-row").first().waitFor();
  assert.equal(runs.at(-1).statement, "EXPLAIN SELECT 1");
  assert.deepEqual(problems, []);
  await page.close();
});
