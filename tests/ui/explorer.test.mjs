// The schema explorer on a SQLite fixture built through the back end: browsing, the filter,
// the node menu, odd names and failed loads.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { LONG_NAME, ODD_NAME, editorText, launchBrowser, openApp, runSetUp, seedFixture, sqliteProfile, startHost } from "./harness.mjs";

let host, browser;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  await seedFixture(host, "shop");
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const TOP = [ODD_NAME, "big_orders", "customers", "orders", LONG_NAME];
const rows = (page) => page.getByTestId("explorer-row");
const names = (page) => rows(page).evaluateAll((rs) => rs.map((r) => r.querySelector("span.truncate").textContent));
const node = (page, name) => rows(page).filter({ has: page.locator("span.truncate", { hasText: new RegExp(`^${name}$`) }) });

async function openShop(page) {
  await page.getByTestId("connection-row").filter({ hasText: "shop" }).click();
  await page.getByTestId("schema-explorer").waitFor();
  await rows(page).first().waitFor();
}

async function menuItems(page) {
  await page.getByRole("menu").waitFor();
  return page.getByRole("menu").getByRole("menuitem").allTextContents();
}

test("browse and filter: loaded descendants are searched, unloaded ones are not", async () => {
  const { page, problems } = await openApp(browser, host);
  await openShop(page);
  assert.deepEqual(await names(page), TOP);
  await node(page, "customers").click();
  await node(page, "email").waitFor();
  assert.deepEqual((await names(page)).slice(3, 6), ["id", "name", "email"]);
  assert.equal(await node(page, "email").locator("span").last().textContent(), "TEXT");

  const filter = page.getByPlaceholder("Filter...");
  await filter.fill("EMAIL");
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="explorer-row"]').length === 2);
  assert.deepEqual(await names(page), ["customers", "email"]);
  await filter.fill("customer_id"); // a column of orders, never expanded
  await page.getByTestId("explorer-body").getByText("customers").waitFor({ state: "detached" });
  assert.deepEqual(await names(page), []);
  await filter.fill(" ord ");
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="explorer-row"]').length === 2);
  assert.deepEqual(await names(page), ["big_orders", "orders"]);
  await page.getByRole("button", { name: "Clear filter" }).click();
  assert.equal(await filter.inputValue(), "");
  await node(page, "email").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("node menus open data, structure and query tabs and copy the qualified name", async () => {
  const { page, problems } = await openApp(browser, host);
  await openShop(page);
  await node(page, "orders").click({ button: "right" });
  assert.deepEqual(await menuItems(page), ["Open Data", "View Structure", "New Query", "Copy Qualified Name", "Refresh"]);
  await page.getByRole("menuitem", { name: "Open Data" }).click();
  await page.getByTestId("data-view").waitFor();
  await node(page, "orders").click({ button: "right" });
  await page.getByRole("menuitem", { name: "View Structure" }).click();
  await node(page, "orders").click({ button: "right" });
  await page.getByRole("menuitem", { name: "Open Data" }).click();
  const tabs = () => page.getByTestId("tab").allTextContents();
  assert.deepEqual(await tabs(), ["orders", "orders (structure)"]);
  assert.equal(await page.locator('[data-testid="tab"][data-active="true"]').textContent(), "orders");

  await node(page, "orders").click({ button: "right" });
  await page.getByRole("menuitem", { name: "New Query" }).click();
  await page.getByTestId("query-tab").waitFor({ timeout: 120000 });
  assert.equal(await editorText(page), 'SELECT *\nFROM "orders"\nLIMIT 100;');
  assert.deepEqual(await tabs(), ["orders", "orders (structure)", "orders"]);

  await node(page, "orders").click();
  await node(page, "orders_by_customer").click({ button: "right" });
  assert.deepEqual(await menuItems(page), ["Copy Qualified Name"]);
  await page.keyboard.press("Escape");
  await node(page, "total").click({ button: "right" });
  assert.deepEqual(await menuItems(page), ["Copy Qualified Name"]);
  await page.getByRole("menuitem", { name: "Copy Qualified Name" }).click();
  const toast = page.getByTestId("toast").filter({ hasText: "Copied qualified name" });
  await toast.waitFor();
  assert.match(await toast.textContent(), /"orders"\."total"/);
  await node(page, "big_orders").click({ button: "right" });
  assert.deepEqual(await menuItems(page), ["Open Data", "View Structure", "New Query", "Copy Qualified Name", "Refresh"]);
  await page.keyboard.press("Escape");
  assert.deepEqual(problems, []);
  await page.close();
});

test("names that look like markup show literally; a long name is cut and its tooltip is the full name", async () => {
  const { page, problems } = await openApp(browser, host);
  await openShop(page);
  const odd = node(page, ODD_NAME.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  assert.equal(await odd.count(), 1);
  assert.equal(await page.getByTestId("explorer-body").locator("b").count(), 0);
  assert.equal(await odd.getAttribute("title"), `"<b>x</b> ""q"""`);
  const long = node(page, LONG_NAME);
  assert.equal(await long.getAttribute("title"), `"${LONG_NAME}"`);
  const cut = await long.locator("span.truncate").evaluate((s) => s.scrollWidth > s.clientWidth && getComputedStyle(s).textOverflow);
  assert.equal(cut, "ellipsis");
  await odd.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Open Data" }).click();
  assert.equal(await page.getByTestId("tab").textContent(), ODD_NAME);
  assert.deepEqual(problems, []);
  await page.close();
});

function failBrowse(page, matches, message) {
  let failures = 0;
  return page
    .route("**/ipc/browse_schema", async (route) => {
      if (matches(route.request().postDataJSON().path) && failures === 0) {
        failures++;
        return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: { code: "query", message, hint: null } }) });
      }
      return route.continue();
    })
    .then(() => () => failures);
}

test("a column's name stays whole beside a long type, which is cut and shown whole on hover", async () => {
  const times = await host.call("save_connection", { profile: sqliteProfile("times", join(host.dataDir, "times.db")), secret: null });
  await host.call("connect_connection", { id: times.id });
  await runSetUp(host, times.id, "CREATE TABLE orders (ordered_at timestamp without time zone, shipped_at timestamp with time zone)");
  const { page, problems } = await openApp(browser, host);
  await page.getByTestId("connection-row").filter({ hasText: "times" }).click();
  await node(page, "orders").click();
  for (const [name, type] of [["ordered_at", "timestamp without time zone"], ["shipped_at", "timestamp with time zone"]]) {
    const row = node(page, name);
    await row.waitFor();
    const shown = await row.evaluate((r) => {
      const cut = (e) => e.scrollWidth > e.clientWidth;
      const n = r.querySelector('[data-testid="explorer-name"]');
      const t = r.querySelector('[data-testid="explorer-suffix"]');
      return { nameCut: cut(n), typeCut: cut(t), type: t.textContent, hover: t.title };
    });
    assert.deepEqual(shown, { nameCut: false, typeCut: true, type, hover: type }, name);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed node load shows under the node and the next click retries", async () => {
  const { page, problems } = await openApp(browser, host);
  await failBrowse(page, (path) => path.length === 1 && path[0] === "customers", "no such table: customers");
  await openShop(page);
  await node(page, "customers").click();
  const error = page.getByTestId("node-error");
  await error.waitFor();
  assert.equal(await error.textContent(), "no such table: customers");
  await node(page, "customers").click(); // collapses, and loads again: nothing loaded yet
  await page.waitForFunction(() => !document.querySelector('[data-testid="node-error"]'));
  await node(page, "customers").click();
  await node(page, "email").waitFor();
  assert.equal(await error.count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed top level, then Refresh: the tree without the old error", async () => {
  const { page, problems } = await openApp(browser, host);
  await failBrowse(page, (path) => path.length === 0, "database is locked");
  await page.getByTestId("connection-row").filter({ hasText: "shop" }).click();
  const error = page.getByTestId("explorer-error");
  await error.waitFor();
  assert.equal(await error.textContent(), "database is locked");
  await page.getByRole("button", { name: "Refresh" }).click();
  await rows(page).first().waitFor();
  assert.equal(await error.count(), 0);
  assert.deepEqual(await names(page), TOP);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the node menu opens from the keyboard and works with arrows, Enter and Escape", async () => {
  const { page, problems } = await openApp(browser, host);
  await openShop(page);
  for (const key of ["Shift+F10", "ContextMenu"]) {
    await node(page, "customers").focus();
    await page.keyboard.press(key);
    assert.deepEqual(await menuItems(page), ["Open Data", "View Structure", "New Query", "Copy Qualified Name", "Refresh"], key);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
  }
  await node(page, "customers").focus();
  await page.keyboard.press("Shift+F10");
  await page.getByRole("menu").waitFor();
  // Keys go to the menu only once it has taken the focus, and each moves it a moment later.
  await page.waitForFunction(() => document.activeElement?.closest('[role="menu"]'));
  // Opened from the keyboard, the menu may or may not have focused its first item yet.
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent);
  for (let i = 0; i < 3 && (await focusedText()) !== "View Structure"; i++) {
    const before = await focusedText();
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(
      (b) => document.activeElement?.getAttribute("role") === "menuitem" && document.activeElement.textContent !== b,
      before,
      { timeout: 5000 },
    );
  }
  assert.equal(await focusedText(), "View Structure");
  await page.keyboard.press("Enter");
  await page.getByTestId("structure-view").waitFor();
  assert.equal(await page.getByTestId("tab").textContent(), "customers (structure)");
  assert.deepEqual(problems, []);
  await page.close();
});
