// The AI panel against the real back end and its offline mock: ask "Generate a query", open
// and run its SQL, keep the answer's connection across a connection change, plain
// text only, a failing request, the remote warning, a connection with AI off, and
// the keyboard (switches with Space, the close button's name, the toggle's tooltip).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { editorText, launchBrowser, openApp, seedFixture, sqliteProfile, startHost } from "./harness.mjs";

let host, browser, shop, other, closed;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  shop = await seedFixture(host, "shop");
  other = await host.call("save_connection", { profile: sqliteProfile("other", join(host.dataDir, "other.db")), secret: null });
  closed = await host.call("save_connection", { profile: { ...sqliteProfile("private", join(host.dataDir, "p.db")), aiEnabled: false }, secret: null });
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const editorShown = (page) => page.locator(".monaco-editor").waitFor({ timeout: 120000 });
const panel = (page) => page.getByTestId("ai-panel");

async function selectConnection(page, name) {
  await page.getByTestId("connection-row").filter({ hasText: name }).click();
  await page.locator('li[data-connected="true"]').filter({ hasText: name }).waitFor();
}

async function openPanel(page) {
  // The toggle sits in the tab row: a tab must be open.
  await page.getByRole("button", { name: "Actions for shop" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await editorShown(page);
  const toggle = page.getByRole("button", { name: "AI Assistant" });
  await toggle.hover();
  await page.getByRole("tooltip").filter({ hasText: "AI Assistant" }).waitFor();
  await toggle.click();
  await panel(page).waitFor();
}

test("ask the mock, open and run its SQL, keep its connection after a switch, keyboard", async () => {
  const { page, problems } = await openApp(browser, host);
  const asks = [];
  page.on("request", (r) => r.url().includes("/ipc/ai_complete") && asks.push(r.postDataJSON().request));
  await selectConnection(page, "shop");
  await openPanel(page);
  assert.match(await page.getByTestId("ai-info").textContent(), /Connection: shop.*Provider: Local \/ mock/);
  await page.getByTestId("ai-estimate").filter({ hasText: /^~\d+ characters selected \(each field is capped server-side — schema 6000, query 4000, results 4000\)\.$/ }).waitFor();
  await page.getByRole("button", { name: "Generate a query" }).click();
  await page.getByRole("textbox", { name: "Prompt" }).fill("customers of the last week");
  await page.getByRole("button", { name: "Ask", exact: true }).click();
  await page.getByTestId("ai-answer-sql").waitFor();
  assert.equal(await page.getByTestId("ai-answer-sql").textContent(), "SELECT *\nFROM customers\nLIMIT 100;");
  const ask = asks.at(-1);
  assert.equal(ask.task, "generate_query");
  assert.equal(ask.engineLabel, "SQLite");
  assert.equal(ask.connectionId, shop.id);
  assert.match(ask.context.schemaSummary, /^table customers: id, name, email$/m);
  assert.equal(ask.context.queryText, "");
  assert.equal("resultSample" in ask.context, false);
  assert.equal(ask.context.resultSampleTruncated, false);
  // The message keeps its line breaks.
  assert.match(await page.getByTestId("ai-answer-message").innerText(), /machine\)\n\nGenerated/);

  await page.getByRole("button", { name: "Open in editor" }).click();
  await editorShown(page);
  assert.equal(await page.locator('[data-testid="tab"][data-active="true"]').textContent(), "From AI");
  assert.equal(await editorText(page), "SELECT *\nFROM customers\nLIMIT 100;");

  // Run: a new tab that runs once through the back end's checks.
  await page.getByTestId("ai-answer").getByRole("button", { name: "Run", exact: true }).click();
  await page.getByTestId("query-results").getByTestId("result-row").first().waitFor();
  assert.deepEqual(await page.getByTestId("tab").allTextContents(), ["Query 1", "From AI", "From AI"]);
  assert.equal(await page.getByTestId("query-results").getByTestId("result-row").count(), 2);

  // Another connection becomes active; the answer still opens on shop.
  await selectConnection(page, "other");
  assert.match(await page.getByTestId("ai-info").textContent(), /Connection: other/);
  assert.equal(await page.getByTestId("ai-answer").getAttribute("data-connection-id"), shop.id);
  await page.getByTestId("ai-answer").getByRole("button", { name: "Open in editor" }).click();
  await editorShown(page);
  assert.match(await page.getByTestId("query-toolbar").textContent(), /^shop/);

  // Keyboard: a context switch toggles with Space; the close button has a name.
  const schemaSwitch = page.getByRole("switch", { name: "Schema outline" });
  assert.equal(await schemaSwitch.getAttribute("aria-checked"), "true");
  await schemaSwitch.focus();
  await page.keyboard.press("Space");
  assert.equal(await schemaSwitch.getAttribute("aria-checked"), "false");
  await page.getByRole("button", { name: "Close AI Assistant" }).click();
  await panel(page).waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("plain text only, a failing request keeps the form, the remote warning, and AI off", async () => {
  const { page, problems } = await openApp(browser, host);
  await selectConnection(page, "shop");
  await page.route("**/ipc/ai_complete", (route) =>
    route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ ok: true, value: { message: "look: <img src=x onerror=alert(1)>\n**bold**", suggestedSql: "SELECT '<b>x</b>';" } }),
    }),
  );
  await openPanel(page);
  await page.getByRole("button", { name: "Ask", exact: true }).click();
  const message = page.getByTestId("ai-answer-message");
  await message.waitFor();
  assert.equal(await message.textContent(), "look: <img src=x onerror=alert(1)>\n**bold**");
  assert.equal(await page.getByTestId("ai-answer").locator("img, b, strong").count(), 0);
  assert.equal(await page.getByTestId("ai-answer-sql").textContent(), "SELECT '<b>x</b>';");

  // A failing request: the error as text; task, switches and prompt stay.
  await page.unroute("**/ipc/ai_complete");
  await page.route("**/ipc/ai_complete", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: { code: "internal", message: "provider said <no>", hint: null } }) }),
  );
  await page.getByRole("button", { name: "Explain this schema" }).click();
  await page.getByRole("textbox", { name: "Prompt" }).fill("keep me");
  await page.getByRole("button", { name: "Ask", exact: true }).click();
  await page.getByTestId("ai-error").filter({ hasText: "provider said <no>" }).waitFor();
  assert.equal(await page.getByRole("textbox", { name: "Prompt" }).inputValue(), "keep me");
  assert.equal(await page.getByRole("button", { name: "Explain this schema" }).getAttribute("aria-pressed"), "true");
  // An outline root failure fails the Ask with its message.
  await page.route("**/ipc/browse_schema", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: { code: "connection", message: "not connected: shop", hint: null } }) }),
  );
  await page.getByRole("button", { name: "Ask", exact: true }).click();
  await page.getByTestId("ai-error").filter({ hasText: "not connected: shop" }).waitFor();
  await page.unroute("**/ipc/browse_schema");

  // The remote warning, read again each time the panel opens.
  await host.call("save_ai_settings", { settings: { provider: "openai_compatible", baseUrl: "", model: "m" }, apiKey: null });
  await page.getByRole("button", { name: "Close AI Assistant" }).click();
  await page.getByRole("button", { name: "AI Assistant" }).click();
  await page.getByTestId("ai-remote-warning").waitFor();
  assert.equal(
    await page.getByTestId("ai-remote-warning").textContent(),
    "This provider is remote. Whatever you include below (schema, query, result sample) is sent to the configured API when you click Ask.",
  );
  assert.match(await page.getByTestId("ai-info").textContent(), /Provider: OpenAI-compatible/);
  await host.call("save_ai_settings", { settings: { provider: "mock", baseUrl: "", model: "" }, apiKey: null });

  // A connection with AI off shows only the blocked text.
  await page.getByTestId("connection-row").filter({ hasText: "private" }).click();
  await page.getByTestId("ai-blocked").waitFor();
  assert.equal(
    await panel(page).locator(".overflow-auto").textContent(),
    'AI access is turned off for "private". Enable it in the connection\'s settings to use this panel.',
  );
  assert.equal(await panel(page).getByRole("button", { name: "Ask" }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
