// The data view and the structure view against a real back end: paging and filtering
// customers, the filter's error, out-of-order answers, the 5 MB and BLOB cells, and
// the structure of orders with its key, index, relationship and DDL, and a failed describe.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, runSetUp, seedFixture, startHost } from "./harness.mjs";

let host, browser, shop;
const run = (statement) => runSetUp(host, shop.id, statement);

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  shop = await seedFixture(host, "shop");
  await host.call("connect_connection", { id: shop.id });
  const more = Array.from({ length: 18 }, (_, i) => `('c${i + 3}', 'c${i + 3}@example.test')`).join(", ");
  await run(`INSERT INTO customers (name, email) VALUES ${more}`);
  await run("CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT, raw BLOB)");
  await run("CREATE TABLE empty_t (id INTEGER PRIMARY KEY, label TEXT NOT NULL, at REAL)");
  // 5 MiB of text in one cell, and a BLOB.
  await run("INSERT INTO big VALUES (1, hex(zeroblob(2621440)), x'00ff10'), (2, 'small', NULL)");
  await host.call("save_app_settings", { settings: { theme: "dark", defaultRowLimit: 10, queryTimeoutMs: 30000 } });
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const rows = (page) => page.getByTestId("explorer-row");
const node = (page, name) => rows(page).filter({ has: page.locator("span.truncate", { hasText: new RegExp(`^${name}$`) }) });
const range = (page) => page.getByTestId("data-range").textContent();
const firstCells = (page) =>
  page.getByTestId("result-row").evaluateAll((rs) => rs.map((r) => r.querySelector('[data-testid="result-cell"]')?.textContent));

async function openObject(page, name, item) {
  await node(page, name).click({ button: "right" });
  await page.getByRole("menuitem", { name: item }).click();
}

async function waitRange(page, text) {
  await page.waitForFunction((t) => document.querySelector('[data-testid="data-range"]')?.textContent === t && !document.querySelector('[data-testid="data-view"] [role="status"]'), text);
}

test("page and filter customers: paging rules, Enter returns to the first page, a bad filter, out-of-order answers", async () => {
  const { page, problems } = await openApp(browser, host);
  const fetches = [];
  page.on("request", (r) => r.url().includes("/ipc/fetch_table_data") && fetches.push(r.postDataJSON()));
  await page.getByTestId("connection-row").filter({ hasText: "shop" }).click();
  await rows(page).first().waitFor();
  await openObject(page, "customers", "Open Data");
  // Row limit 10 in the settings: the first page holds 10.
  await waitRange(page, "1-10 of 20");
  assert.equal(await page.getByRole("button", { name: "Previous page" }).isDisabled(), true);
  assert.equal(await page.getByTestId("equivalent-query").textContent(), 'SELECT * FROM "customers" LIMIT 10 OFFSET 0;');
  assert.deepEqual(fetches[0].opts, { limit: 10, offset: 0, sort: null, filter: null });
  await page.getByRole("button", { name: "Next page" }).click();
  await waitRange(page, "11-20 of 20");
  assert.equal(await page.getByRole("button", { name: "Next page" }).isDisabled(), true);

  // Enter applies the filter and returns to offset 0.
  await page.getByRole("textbox", { name: "Filter", exact: true }).fill("id > 5");
  await page.keyboard.press("Enter");
  await waitRange(page, "1-10 of 15");
  assert.deepEqual(fetches.at(-1).opts, { limit: 10, offset: 0, sort: null, filter: "id > 5" });
  assert.equal(await page.getByTestId("equivalent-query").textContent(), 'SELECT * FROM "customers" WHERE id > 5 LIMIT 10 OFFSET 0;');
  assert.deepEqual((await firstCells(page)).slice(0, 2), ["6", "7"]);

  // Page size 50: everything, Next disabled at the end.
  await page.getByRole("textbox", { name: "Filter", exact: true }).fill("");
  await page.keyboard.press("Enter");
  await page.getByRole("combobox", { name: "Page size" }).click();
  await page.getByRole("option", { name: "50 rows" }).click();
  await waitRange(page, "1-20 of 20");
  assert.equal(await page.getByRole("button", { name: "Next page" }).isDisabled(), true);

  // A filter the server refuses: message in place of the grid, the toolbar still works.
  await page.getByRole("textbox", { name: "Filter", exact: true }).fill("nope(");
  await page.keyboard.press("Enter");
  await page.getByTestId("data-error").waitFor();
  assert.match(await page.getByTestId("data-error").textContent(), /syntax error|incomplete input/);
  await page.getByRole("textbox", { name: "Filter", exact: true }).fill("name = 'Ada'");
  await page.keyboard.press("Enter");
  await waitRange(page, "1-1 of 1");

  // An earlier answer that arrives last never replaces the newer page.
  await page.getByRole("textbox", { name: "Filter", exact: true }).fill("");
  await page.keyboard.press("Enter");
  await page.getByRole("combobox", { name: "Page size" }).click();
  await page.getByRole("option", { name: "100 rows" }).click();
  await waitRange(page, "1-20 of 20");
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/ipc/fetch_table_data", async (route) => {
    if (route.request().postDataJSON().opts.filter === "id > 18") await held;
    await route.continue();
  });
  await page.getByRole("textbox", { name: "Filter", exact: true }).fill("id > 18");
  await page.keyboard.press("Enter");
  await page.getByRole("textbox", { name: "Filter", exact: true }).fill("id <= 3");
  await page.keyboard.press("Enter");
  await waitRange(page, "1-3 of 3");
  release();
  await page.waitForTimeout(800);
  assert.equal(await range(page), "1-3 of 3");
  assert.deepEqual(await firstCells(page), ["1", "2", "3"]);
  await page.unroute("**/ipc/fetch_table_data");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a 5 MB cell and a BLOB page through the grid; the structure of orders; a failed describe shows message and hint", async () => {
  const { page, problems } = await openApp(browser, host);
  await page.getByTestId("connection-row").filter({ hasText: "shop" }).click();
  await rows(page).first().waitFor();
  await openObject(page, "big", "Open Data");
  await waitRange(page, "1-2 of 2");
  const cells = await page.getByTestId("result-cell").allTextContents();
  assert.ok(cells[1].length <= 1001, `drawn text is cut, got ${cells[1].length}`);
  assert.equal(cells[2], "<binary: 3 bytes, base64>");

  await openObject(page, "orders", "View Structure");
  const view = page.getByTestId("structure-view");
  await page.getByTestId("structure-definition").waitFor();
  const columns = page.getByTestId("structure-column");
  assert.equal(await columns.count(), 4);
  assert.equal(await columns.first().getByTestId("pk-icon").count(), 1);
  assert.equal(await columns.nth(1).getByTestId("pk-icon").count(), 0);
  assert.match(await page.getByTestId("structure-indexes").textContent(), /orders_by_customer.*customer_id/);
  assert.match(await page.getByTestId("relationship").textContent(), /customer_id.*customers\.id/);
  assert.match(await page.getByTestId("ddl").textContent(), /^CREATE TABLE orders \(id INTEGER PRIMARY KEY/);
  await page.getByRole("button", { name: "Copy DDL" }).click();
  await page.getByTestId("toast").filter({ hasText: "DDL copied" }).waitFor();
  assert.equal(await view.locator("h3").first().textContent(), "Columns");

  await page.route("**/ipc/describe_object", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: { code: "not_found", message: "not found: <i>customers</i>", hint: "Refresh the explorer." } }) }),
  );
  await openObject(page, "customers", "View Structure");
  const error = page.getByTestId("structure-error");
  await error.waitFor();
  assert.match(await error.textContent(), /not found: <i>customers<\/i>Refresh the explorer\./);
  assert.equal(await error.locator("i").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("an empty table opens with its column headers over \"No rows.\"", async () => {
  const { page, problems } = await openApp(browser, host);
  await page.getByTestId("connection-row").filter({ hasText: "shop" }).click();
  await rows(page).first().waitFor();
  await openObject(page, "empty_t", "Open Data");
  await waitRange(page, "0-0 of 0");
  const grid = page.getByTestId("data-view").getByTestId("result-grid");
  const headers = await grid.locator("th").evaluateAll((ths) => ths.map((th) => th.innerText.replace(/\s+/g, " ").trim()));
  assert.deepEqual(headers, ["", "id integer", "label text", "at real"]);
  await grid.getByText("No rows.", { exact: true }).waitFor();
  assert.equal(await grid.getByText("No columns to display.").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
