// The frame against a real back end: the sidebar's profiles, connecting, the welcome list,
// the tab rules, closing tabs with unsaved text and disconnecting.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { editorText, launchBrowser, openApp, seedFixture, sqliteProfile, startHost, typeInEditor } from "./harness.mjs";

let host, browser, shop, other;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  shop = await seedFixture(host, "shop");
  other = await host.call("save_connection", {
    profile: sqliteProfile("other", join(host.dataDir, "other.db"), { color: "#e11d48" }),
    secret: null,
  });
  // Five more; the back end stamps each save, so "shop", saved first, is the oldest.
  for (let n = 1; n <= 5; n++) {
    await new Promise((r) => setTimeout(r, 20));
    await host.call("save_connection", { profile: sqliteProfile(`old ${n}`, join(host.dataDir, `old${n}.db`)), secret: null });
  }
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const row = (page, name) => page.getByTestId("connection-row").filter({ hasText: name });
const tabTitles = (page) => page.getByTestId("tab").evaluateAll((tabs) => tabs.map((t) => t.textContent.trim()));
const activeTitle = (page) => page.locator('[data-testid="tab"][data-active="true"]').textContent();

async function openQueryFromRow(page, name) {
  await page.getByRole("button", { name: `Actions for ${name}` }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
}

// Whether a tab lies wholly inside the strip's visible part.
const inSight = (tab) =>
  tab.evaluate((t) => {
    const s = t.closest('[role="tablist"]').getBoundingClientRect();
    const b = t.getBoundingClientRect();
    return b.left >= s.left - 0.5 && b.right <= s.right + 0.5;
  });

test("seven profiles: the sidebar lists all by name, the welcome screen the six newest, newest first", async () => {
  const { page, problems } = await openApp(browser, host);
  await row(page, "shop").waitFor();
  const listed = await page.getByTestId("connection-row").allTextContents();
  assert.deepEqual(listed, ["old 1", "old 2", "old 3", "old 4", "old 5", "other", "shop"]);
  const recent = (await page.getByTestId("recent-row").allTextContents()).map((t) => t.replace(/sqlite$/, ""));
  assert.equal(recent.length, 6);
  assert.deepEqual(recent, ["old 5", "old 4", "old 3", "old 2", "old 1", "other"]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a click connects: spinner while it runs, a toast, the ringed dot and the tree", async () => {
  const { page, problems } = await openApp(browser, host);
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/ipc/connect_connection", async (route) => {
    await held;
    await route.continue();
  });
  await row(page, "shop").click();
  await page.getByRole("status", { name: "Connecting to shop" }).waitFor();
  assert.equal(await page.getByTestId("schema-note").textContent(), "Connecting…");
  release();
  await page.getByTestId("toast").filter({ hasText: "Connected to shop" }).waitFor();
  await page.getByTestId("schema-explorer").waitFor();
  const item = page.locator('li[data-connected="true"]');
  assert.equal(await item.count(), 1);
  assert.equal(await item.getAttribute("data-active"), "true");
  assert.notEqual(await item.locator("span").first().evaluate((d) => d.style.boxShadow), "");
  assert.equal(await page.getByRole("status", { name: "Connecting to shop" }).count(), 0);
  await page.unroute("**/ipc/connect_connection");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed connect: danger toast, no spinner, the note says how to connect", async () => {
  const { page, problems } = await openApp(browser, host);
  await page.route("**/ipc/connect_connection", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: { code: "connection", message: "could not open: disk gone", hint: null } }) }),
  );
  await row(page, "other").click();
  const toast = page.getByTestId("toast").filter({ hasText: "Could not connect to other" });
  await toast.waitFor();
  assert.match(await toast.textContent(), /could not open: disk gone/);
  assert.equal(await page.getByTestId("schema-note").textContent(), "Not connected — click the connection to connect.");
  assert.equal(await page.getByRole("status", { name: "Connecting to other" }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("tab rules: numbering, closing the middle, renaming to blanks, Escape, duplicate", async () => {
  const { page, problems } = await openApp(browser, host);
  await row(page, "shop").click();
  await page.getByTestId("schema-explorer").waitFor();
  await openQueryFromRow(page, "shop");
  await openQueryFromRow(page, "shop");
  assert.deepEqual(await tabTitles(page), ["Query 1", "Query 2"]);
  await page.getByRole("button", { name: "Close Query 1" }).click();
  await openQueryFromRow(page, "shop");
  assert.deepEqual(await tabTitles(page), ["Query 2", "Query 2"]);

  await openQueryFromRow(page, "shop"); // Query 3: three tabs
  await page.getByTestId("tab").nth(1).click();
  await page.getByRole("tab").nth(1).hover();
  await page.getByTestId("tab").nth(1).getByRole("button").click();
  assert.deepEqual(await tabTitles(page), ["Query 2", "Query 3"]);
  assert.equal(await activeTitle(page), "Query 3");
  await page.getByTestId("tab").nth(1).getByRole("button").click();
  assert.equal(await activeTitle(page), "Query 2");

  const first = page.getByTestId("tab").first();
  await first.dblclick();
  await page.getByLabel("Tab title").fill("   ");
  await page.getByLabel("Tab title").press("Enter");
  assert.deepEqual(await tabTitles(page), ["Query 2"]);
  await first.dblclick();
  await page.getByLabel("Tab title").fill("renamed");
  await page.getByLabel("Tab title").press("Escape");
  assert.deepEqual(await tabTitles(page), ["Query 2"]);
  await first.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Rename" }).click();
  await page.getByLabel("Tab title").fill("  mine  ");
  await page.getByLabel("Tab title").press("Enter");
  assert.deepEqual(await tabTitles(page), ["mine"]);
  await first.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Duplicate" }).click();
  assert.deepEqual(await tabTitles(page), ["mine", "mine copy"]);
  assert.equal(await activeTitle(page), "mine copy");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a strip of more tabs than fit: the wheel scrolls it sideways, and the active tab is always in sight", async () => {
  const { page, problems } = await openApp(browser, host);
  await row(page, "shop").click();
  await page.getByTestId("schema-explorer").waitFor();
  const customers = page.getByTestId("explorer-row").filter({ hasText: /^customers$/ });
  await customers.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Open Data" }).click();
  for (let n = 0; n < 14; n++) await openQueryFromRow(page, "shop");
  const strip = page.getByRole("tablist", { name: "Open tabs" });
  const tabs = page.getByTestId("tab");
  assert.ok(await strip.evaluate((s) => s.scrollWidth > s.clientWidth), "the tabs fit: nothing to scroll");
  assert.equal(await inSight(tabs.last()), true, "the newest, active tab is out of sight");
  assert.equal(await inSight(tabs.first()), false);

  await strip.hover();
  await page.mouse.wheel(0, -5000);
  await page.waitForFunction(() => document.querySelector('[role="tablist"]').scrollLeft === 0);
  assert.equal(await inSight(tabs.first()), true);
  await page.mouse.wheel(0, 5000);
  await page.waitForFunction(() => {
    const s = document.querySelector('[role="tablist"]');
    return s.scrollLeft >= s.scrollWidth - s.clientWidth - 1;
  });
  assert.equal(await inSight(tabs.last()), true);

  // Made active from elsewhere (the data tab opened again), the first tab comes into sight.
  await customers.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Open Data" }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="tab"]').dataset.active === "true");
  await page.waitForFunction(() => {
    const t = document.querySelector('[data-testid="tab"]').getBoundingClientRect();
    return t.left >= document.querySelector('[role="tablist"]').getBoundingClientRect().left - 0.5;
  });
  assert.deepEqual(problems, []);
  await page.close();
});

// Waits until the active tab lies wholly inside the strip's visible part.
const activeTabInSight = (page) =>
  page.waitForFunction(() => {
    const t = document.querySelector('[data-testid="tab"][data-active="true"]').getBoundingClientRect();
    const s = document.querySelector('[role="tablist"]').getBoundingClientRect();
    return t.left >= s.left - 0.5 && t.right <= s.right + 0.5;
  });

test("the active tab stays in sight when the strip narrows: the AI column opening, the window", async () => {
  const { page, problems } = await openApp(browser, host);
  await row(page, "shop").click();
  await page.getByTestId("schema-explorer").waitFor();
  for (let n = 0; n < 10; n++) await openQueryFromRow(page, "shop");
  const last = page.getByTestId("tab").last();
  assert.equal(await last.getAttribute("data-active"), "true");
  assert.equal(await inSight(last), true);
  const strip = page.getByRole("tablist", { name: "Open tabs" });
  const wide = await strip.evaluate((s) => s.clientWidth);
  await page.getByTestId("ai-toggle").click();
  await page.getByTestId("ai-panel").waitFor();
  await page.waitForFunction((w) => document.querySelector('[role="tablist"]').clientWidth < w, wide);
  assert.ok(await strip.evaluate((s) => s.scrollWidth > s.clientWidth), "the tabs still fit: nothing to bring into sight");
  await activeTabInSight(page);
  // The AI column closed and the window made narrower.
  await page.getByTestId("ai-toggle").click();
  await page.getByTestId("ai-panel").waitFor({ state: "detached" });
  await page.setViewportSize({ width: 900, height: 860 });
  await activeTabInSight(page);
  assert.deepEqual(problems, []);
  await page.close();
});

test("unsaved text: closing asks first, Cancel keeps everything, Close closes", async () => {
  const { page, problems } = await openApp(browser, host);
  await row(page, "shop").click();
  await page.getByTestId("schema-explorer").waitFor();
  await openQueryFromRow(page, "shop");
  await openQueryFromRow(page, "shop");
  await typeInEditor(page, "select 1");
  await page.getByTestId("dirty-dot").waitFor();
  const dirtyTab = page.getByTestId("tab").nth(1);

  await dirtyTab.getByRole("button").click();
  const dialog = page.getByRole("dialog", { name: "Close 1 tab(s) with unsaved text?" });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.deepEqual(await tabTitles(page), ["Query 1", "Query 2"]);
  assert.equal(await editorText(page), "select 1");

  await page.getByTestId("tab").first().click({ button: "right" });
  await page.getByRole("menuitem", { name: "Close others" }).click();
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  assert.deepEqual(await tabTitles(page), ["Query 1", "Query 2"]);

  await dirtyTab.getByRole("button").click();
  await dialog.getByRole("button", { name: "Close", exact: true }).first().click();
  assert.deepEqual(await tabTitles(page), ["Query 1"]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("disconnect closes that connection's tabs only; with none left the welcome screen returns", async () => {
  const { page, problems } = await openApp(browser, host);
  await row(page, "other").click();
  await page.getByTestId("schema-explorer").waitFor();
  await openQueryFromRow(page, "other");
  await row(page, "shop").click();
  await page.getByTestId("schema-explorer").waitFor();
  await openQueryFromRow(page, "shop");
  await openQueryFromRow(page, "shop");
  assert.equal((await tabTitles(page)).length, 3);

  await page.getByRole("button", { name: "Actions for shop" }).click();
  await page.getByRole("menuitem", { name: "Disconnect" }).click();
  await page.getByTestId("toast").filter({ hasText: "Disconnected from shop" }).waitFor();
  assert.deepEqual(await tabTitles(page), ["Query 1"]);
  assert.equal(await page.getByTestId("schema-note").textContent(), "Not connected — click the connection to connect.");
  assert.deepEqual(await host.call("list_connected_ids"), [other.id]);

  await page.getByRole("button", { name: "Actions for other" }).click();
  await page.getByRole("menuitem", { name: "Disconnect" }).click();
  await page.getByTestId("welcome-screen").waitFor();
  assert.equal(await page.getByTestId("tab").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the collapsed sidebar shows dots with name tooltips and the add button, nothing else", async () => {
  const { page, problems } = await openApp(browser, host);
  await row(page, "shop").waitFor();
  await page.getByRole("button", { name: "Collapse sidebar" }).click();
  await page.locator("aside[data-collapsed=true]").waitFor();
  for (const hidden of ["Settings", "Discover databases on a host", "Actions for shop"])
    assert.equal(await page.getByRole("button", { name: hidden }).count(), 0, hidden);
  assert.equal(await page.getByTestId("schema-note").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Add connection" }).count(), 1);
  await page.getByRole("button", { name: "shop", exact: true }).hover();
  await page.getByRole("tooltip", { name: "shop" }).waitFor();
  await page.getByRole("button", { name: "Expand sidebar" }).click();
  await page.getByRole("button", { name: "Settings" }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});
