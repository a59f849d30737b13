// Browser test: the embedded front end served by quorvane-test-host, driven in headless
// Chromium. QV_TEST_HOST names the test host executable.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../ui/package.json"));
const { chromium } = require("playwright-core");

const hostPath = process.env.QV_TEST_HOST;
let host, browser, pageUrl, origin, dataDir;

function startHost() {
  dataDir = mkdtempSync(join(tmpdir(), "qv-ui-"));
  host = spawn(hostPath, ["--data-dir", dataDir], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    host.once("exit", (code) => reject(new Error(`test host exited with ${code}`)));
    createInterface({ input: host.stdout }).once("line", resolve);
  });
}

before(async () => {
  assert.ok(hostPath, "QV_TEST_HOST must name the quorvane-test-host executable");
  pageUrl = await startHost();
  origin = new URL(pageUrl).origin;
  browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
});

after(async () => {
  await browser?.close();
  host?.kill("SIGTERM");
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

// A fresh page that records console errors, page errors and requests to other origins.
async function watchedPage() {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.protocol !== "data:" && url.protocol !== "blob:" && url.origin !== origin)
      problems.push(`request to another origin: ${r.url()}`);
  });
  return { page, problems };
}

test("the page loads cleanly and shows the version", async () => {
  const { page, problems } = await watchedPage();
  await page.goto(pageUrl, { waitUntil: "load" });
  await page.getByTestId("app-version").waitFor();
  assert.equal(await page.getByTestId("app-version").textContent(), "Version 0.1.0");
  assert.equal(await page.title(), "Quorvane");
  assert.deepEqual(problems, []);
  await page.close();
});

for (const [name, error, shown] of [
  ["a plain-text failure", "Command app_version not found", "Command app_version not found"],
  ["an AppError failure", { code: "internal", message: "store is unreadable", hint: "Restart." }, "store is unreadable"],
]) {
  test(`a failing command shows its error: ${name}`, async () => {
    const { page, problems } = await watchedPage();
    await page.route("**/ipc/app_version", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error }) }),
    );
    await page.goto(pageUrl, { waitUntil: "load" });
    const alert = page.getByTestId("app-error");
    await alert.waitFor();
    assert.match(await alert.textContent(), new RegExp(shown));
    assert.equal(await page.getByTestId("app-version").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("a script from another origin is refused by the policy", async () => {
  const { page } = await watchedPage();
  const violations = [];
  page.on("console", (m) => violations.push(m.text()));
  await page.goto(pageUrl, { waitUntil: "load" });
  await page.getByTestId("app-version").waitFor();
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
