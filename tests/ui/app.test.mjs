// The embedded front end served by quorvane-test-host, driven in headless Chromium:
// the first screen, failures at start-up and the content-security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, startHost, watchedPage } from "./harness.mjs";

let host, browser;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
});

test("the page loads cleanly into the frame with an empty store", async () => {
  const { page, problems } = await openApp(browser, host);
  assert.equal(await page.title(), "Quorvane");
  await page.getByText("No connections yet.").waitFor();
  await page.getByTestId("welcome-screen").waitFor();
  assert.equal(await page.getByText("Recent connections").count(), 0);
  assert.equal(await page.getByTestId("schema-note").textContent(), "Select or create a connection to browse its schema.");
  assert.equal(await page.getByTestId("toast").count(), 0);
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByTestId("settings-version").filter({ hasText: "Version 0.1.0" }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

for (const [name, error, shown] of [
  ["a plain-text failure", "Command list_connections not found", "Command list_connections not found"],
  ["an AppError failure", { code: "internal", message: "store is unreadable", hint: "Restart." }, "store is unreadable"],
]) {
  test(`a failed load of the profiles shows its error, never the empty-list text: ${name}`, async () => {
    const { page, problems } = await watchedPage(browser, host);
    await page.route("**/ipc/list_connections", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error }) }),
    );
    await page.goto(host.pageUrl, { waitUntil: "load" });
    await page.getByTestId("connections-error").waitFor();
    assert.equal(await page.getByTestId("connections-error").textContent(), shown);
    const toast = page.getByTestId("toast").filter({ hasText: "Could not load connections" });
    await toast.waitFor();
    assert.equal(await toast.getAttribute("data-variant"), "danger");
    assert.match(await toast.textContent(), new RegExp(shown));
    assert.equal(await page.getByText("No connections yet.").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("a script from another origin is refused by the policy", async () => {
  const { page } = await watchedPage(browser, host);
  const violations = [];
  page.on("console", (m) => violations.push(m.text()));
  await page.goto(host.pageUrl, { waitUntil: "load" });
  await page.getByTestId("app-frame").waitFor();
  const ran = await page.evaluate(async () => {
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true";
    document.body.appendChild(inline);
    return window.__inlineRan === true;
  });
  assert.equal(ran, false);
  assert.ok(violations.some((v) => v.includes("Content Security Policy")));
  await page.close();
});
