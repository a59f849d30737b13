// The settings dialog against the real settings commands, and keyboard use of the frame.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, seedFixture, startHost } from "./harness.mjs";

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

async function openSettings(page) {
  await page.getByRole("button", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.waitFor();
  await dialog.getByTestId("settings-version").filter({ hasText: "0.1.0" }).waitFor();
  return dialog;
}

const rowLimit = (d) => d.getByLabel("Default row limit");
const timeout = (d) => d.getByLabel("Query timeout (seconds)");

async function saveDefaults(page, dialog) {
  const before = await page.getByTestId("toast").filter({ hasText: "Settings saved" }).count();
  await dialog.getByTestId("save-query-defaults").click();
  await page.waitForFunction(
    (n) => [...document.querySelectorAll('[data-testid="toast"]')].filter((t) => t.textContent.includes("Settings saved")).length > n,
    before,
  );
}

test("row limits and time-outs as typed are saved as the back end needs them", async () => {
  const { page, problems } = await openApp(browser, host);
  const dialog = await openSettings(page);
  for (const [limit, seconds, savedLimit, savedMs] of [
    ["0", "", 500, 30000],
    ["", "2", 500, 2000],
    ["abc", "abc", 500, 30000],
    ["-5", "-1", 1, 1000],
    ["250", "45", 250, 45000],
  ]) {
    await rowLimit(dialog).fill(limit);
    await timeout(dialog).fill(seconds);
    await saveDefaults(page, dialog);
    const saved = await host.call("get_app_settings");
    assert.deepEqual([saved.defaultRowLimit, saved.queryTimeoutMs], [savedLimit, savedMs], `${limit} / ${seconds}`);
    assert.equal(await rowLimit(dialog).inputValue(), String(savedLimit));
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("choosing a theme keeps an unsaved row limit; theme and defaults survive a reload", async () => {
  const { page, problems } = await openApp(browser, host);
  let dialog = await openSettings(page);
  await rowLimit(dialog).fill("321");
  await timeout(dialog).fill("7");
  await dialog.getByRole("combobox", { name: "Theme" }).click();
  await page.getByRole("option", { name: "Light" }).click();
  await page.waitForFunction(() => document.documentElement.classList.contains("light"));
  assert.equal(await rowLimit(dialog).inputValue(), "321");
  await saveDefaults(page, dialog);
  assert.deepEqual(await host.call("get_app_settings"), { theme: "light", defaultRowLimit: 321, queryTimeoutMs: 7000 });

  await page.reload({ waitUntil: "load" });
  await page.waitForFunction(() => document.documentElement.classList.contains("light"));
  dialog = await openSettings(page);
  assert.equal(await rowLimit(dialog).inputValue(), "321");
  assert.equal(await timeout(dialog).inputValue(), "7");
  assert.equal(await dialog.getByRole("combobox", { name: "Theme" }).textContent(), "Light");
  await dialog.getByRole("combobox", { name: "Theme" }).click();
  await page.getByRole("option", { name: "Dark" }).click();
  await page.waitForFunction(() => !document.documentElement.classList.contains("light"));
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed save says so and keeps what was typed", async () => {
  const { page, problems } = await openApp(browser, host);
  const dialog = await openSettings(page);
  await rowLimit(dialog).fill("2.5"); // the back end takes whole numbers only
  await dialog.getByTestId("save-query-defaults").click();
  const toast = page.getByTestId("toast").filter({ hasText: "Could not save settings" });
  await toast.waitFor();
  assert.equal(await toast.getAttribute("data-variant"), "danger");
  assert.equal(await rowLimit(dialog).inputValue(), "2.5");
  assert.equal(await dialog.getByTestId("save-query-defaults").isEnabled(), true);
  assert.deepEqual(problems, []);
  await page.close();
});

// The AI commands are answered by a stub here while the back end does not have them.
test("AI provider: fields by provider, a stored key is kept, a failed save is reported", async () => {
  const { page, problems } = await openApp(browser, host);
  const saves = [];
  let stored = { provider: "openai_compatible", baseUrl: "http://127.0.0.1:9/v1", model: "m1", hasApiKey: true };
  await page.route("**/ipc/get_ai_settings", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: stored }) }));
  await page.route("**/ipc/save_ai_settings", (route) => {
    const args = route.request().postDataJSON();
    saves.push(args);
    if (args.settings.model === "fail") {
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: { code: "secrets", message: "keychain locked", hint: null } }) });
    }
    stored = { ...args.settings, hasApiKey: stored.hasApiKey || !!args.apiKey };
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: null }) });
  });
  const dialog = await openSettings(page);
  await dialog.getByText("A key is already saved in your OS keychain. Leave blank to keep it.").waitFor();
  assert.equal(await dialog.getByLabel("API key").getAttribute("placeholder"), "•••••••• (unchanged)");
  assert.equal(await dialog.getByLabel("API base URL").inputValue(), "http://127.0.0.1:9/v1");
  await dialog.getByTestId("save-ai-settings").click();
  await page.getByTestId("toast").filter({ hasText: "AI settings saved" }).waitFor();
  assert.deepEqual(saves.at(-1), { settings: { provider: "openai_compatible", baseUrl: "http://127.0.0.1:9/v1", model: "m1" }, apiKey: null });

  await dialog.getByRole("combobox", { name: "Provider" }).click();
  await page.getByRole("option", { name: "Local / mock (no network, no credentials)" }).click();
  await dialog.getByText("The mock provider answers instantly and offline", { exact: false }).waitFor();
  await dialog.getByTestId("save-ai-settings").click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="toast"]').length >= 2);
  assert.deepEqual(saves.at(-1).settings, { provider: "mock", baseUrl: "http://127.0.0.1:9/v1", model: "m1" });

  await dialog.getByRole("combobox", { name: "Provider" }).click();
  await page.getByRole("option", { name: "OpenAI-compatible API" }).click();
  await dialog.getByLabel("Model").fill("fail");
  await dialog.getByLabel("API key").fill("sk-test");
  await dialog.getByTestId("save-ai-settings").click();
  const toast = page.getByTestId("toast").filter({ hasText: "Could not save AI settings" });
  await toast.waitFor();
  assert.match(await toast.textContent(), /keychain locked/);
  assert.equal(await dialog.getByLabel("API key").inputValue(), "sk-test");
  assert.deepEqual(problems, []);
  await page.close();
});

test("keyboard: Tab reaches every control with a visible ring; hover-only buttons show on focus", async () => {
  const { page, problems } = await openApp(browser, host);
  await page.getByTestId("connection-row").filter({ hasText: "shop" }).waitFor();
  const seen = [];
  for (let i = 0; i < 14; i++) {
    await page.keyboard.press("Tab");
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (el === document.body) return null;
      const style = getComputedStyle(el);
      return {
        name: el.getAttribute("aria-label") || el.textContent.trim(),
        ring: style.boxShadow !== "none" || style.outlineStyle !== "none",
        opacity: style.opacity,
      };
    });
    if (info === null) break; // wrapped around
    seen.push(info);
  }
  const names = seen.map((s) => s.name);
  for (const expected of ["Settings", "Collapse sidebar", "Discover databases on a host", "Add connection", "shop", "Actions for shop", "New Connection", "Discover"])
    assert.ok(names.some((n) => n === expected || n.endsWith(expected)), `${expected} in ${names.join(", ")}`);
  assert.deepEqual(seen.filter((s) => !s.ring).map((s) => s.name), []);
  assert.equal(seen.find((s) => s.name === "Actions for shop").opacity, "1");
  assert.deepEqual(problems, []);
  await page.close();
});

test("keyboard: dialogs close on Escape and hand focus back; menus take arrows, Enter and Escape", async () => {
  const { page, problems } = await openApp(browser, host);
  await page.getByRole("button", { name: "Settings" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  // Focus goes back to the opener a moment after the dialog or menu has gone.
  const focusReturnsTo = (label) =>
    page.waitForFunction((l) => document.activeElement?.getAttribute("aria-label") === l, label, { timeout: 10000 });
  await focusReturnsTo("Settings");

  await page.getByRole("button", { name: "Actions for shop" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("menu").waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("menu").waitFor({ state: "detached" });
  await focusReturnsTo("Actions for shop");
  await page.keyboard.press("Enter");
  await page.getByRole("menu").waitFor();
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  // The menu moves focus on its own schedule: wait for it instead of reading it at once.
  const focusReaches = (text) =>
    page.waitForFunction((t) => document.activeElement?.textContent === t, text, { timeout: 10000 });
  await page.waitForFunction(() => document.activeElement?.closest('[role="menu"]'), null, { timeout: 10000 });
  // not connected: Edit connection, New query
  if ((await focused()) !== "Edit connection") {
    await page.keyboard.press("ArrowDown");
    await focusReaches("Edit connection");
  }
  await page.keyboard.press("ArrowDown");
  await focusReaches("New query");
  await page.keyboard.press("ArrowUp");
  await focusReaches("Edit connection");
  await page.keyboard.press("ArrowDown");
  await focusReaches("New query");
  await page.keyboard.press("Enter");
  await page.getByTestId("query-tab").waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId("tab").textContent(), "Query 1");

  await page.getByTestId("tab").focus();
  await page.keyboard.press("Shift+F10");
  await page.getByRole("menu").waitFor();
  assert.deepEqual(await page.getByRole("menuitem").allTextContents(), ["Rename", "Duplicate", "Close", "Close others"]);
  await page.keyboard.press("Escape");
  assert.deepEqual(problems, []);
  await page.close();
});
