// Query-tab measurements in headless Chromium against the test host: frame times while a
// 100,000-row result scrolls top to bottom against a 100-row one (and the most rows the DOM
// ever held), and typing 300 characters while the catalogue answer is held back 3 s.
//   node bench/ui/query.bench.mjs TEST_HOST
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

process.env.QV_TEST_HOST = process.argv[2] ?? process.env.QV_TEST_HOST;
const here = dirname(fileURLToPath(import.meta.url));
const { launchBrowser, openApp, sqliteProfile, startHost } = await import(join(here, "../../tests/ui/harness.mjs"));

function result(rows) {
  const columns = ["id", "name", "amount", "note", "flag"].map((name) => ({ name, dataType: "text", nullable: true }));
  return {
    columns,
    rows: Array.from({ length: rows }, (_, i) => [
      { t: "Int", v: i },
      { t: "Text", v: `name ${i}` },
      { t: "Float", v: i * 1.5 },
      i % 3 === 0 ? { t: "Null" } : { t: "Text", v: "a longer text that fills its cell and is cut with an ellipsis" },
      { t: "Bool", v: i % 2 === 0 },
    ]),
    rowCount: rows,
    rowsAffected: null,
    durationMs: 1,
    truncated: false,
    notices: [],
  };
}

// Scrolls the grid from top to bottom in equal steps, one per frame; frame times and the
// largest number of rows drawn at once.
async function scrollRun(page, steps) {
  return page.evaluate(async (steps) => {
    const grid = document.querySelector('[data-testid="result-grid"]');
    const frames = [];
    let most = 0;
    const range = grid.scrollHeight - grid.clientHeight;
    let last = await new Promise((r) => requestAnimationFrame(r));
    for (let i = 1; i <= steps; i++) {
      grid.scrollTop = (range * i) / steps;
      const now = await new Promise((r) => requestAnimationFrame(r));
      frames.push(now - last);
      last = now;
      most = Math.max(most, grid.querySelectorAll('[data-testid="result-row"]').length);
    }
    frames.sort((a, b) => a - b);
    return { median: frames[Math.floor(frames.length / 2)], p95: frames[Math.floor(frames.length * 0.95)], most, visible: Math.ceil(grid.clientHeight / 26) };
  }, steps);
}

const host = await startHost();
const browser = await launchBrowser();
try {
  await host.call("save_connection", { profile: sqliteProfile("bench", join(host.dataDir, "bench.db")), secret: null });
  const { page } = await openApp(browser, host);
  let rows = 100;
  // The answer is made here: the point is the grid's cost, not the engine's.
  await page.route("**/ipc/run_statement", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: { type: "completed", result: result(rows) } }) }),
  );
  let holdCatalogue = false;
  await page.route("**/ipc/browse_schema", async (route) => {
    if (holdCatalogue) await new Promise((r) => setTimeout(r, 3000));
    await route.continue();
  });
  await page.getByTestId("connection-row").click();
  await page.getByTestId("toast").filter({ hasText: "Connected to bench" }).waitFor();
  await page.getByRole("button", { name: "Actions for bench" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await page.locator(".monaco-editor").waitFor();
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.insertText("SELECT 1");

  const measure = async (n) => {
    rows = n;
    await page.keyboard.press("Control+Enter");
    await page.getByTestId("result-count").filter({ hasText: `${n.toLocaleString("en-US")} rows` }).waitFor();
    await page.waitForTimeout(300);
    return scrollRun(page, 240);
  };
  const small = await measure(100);
  const large = await measure(100000);
  const small2 = await measure(100);
  const base = Math.min(small.median, small2.median);
  console.log(`100-row result: median frame ${base.toFixed(2)} ms (p95 ${small.p95.toFixed(2)} ms)`);
  console.log(`100,000-row result: median frame ${large.median.toFixed(2)} ms (p95 ${large.p95.toFixed(2)} ms), at most ${large.most} rows in the DOM (${large.visible} visible + 2 x 12 overscan = ${large.visible + 24})`);
  console.log(`frame ratio 100,000 / 100 rows: ${(large.median / base).toFixed(2)}x (goal <= 1.1x)`);

  // Typing while completion waits for the catalogue: a fresh tab, so its cache entry is new.
  await page.evaluate(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: "longtask" });
  });
  holdCatalogue = true;
  await page.getByRole("button", { name: "Actions for bench" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await page.locator(".monaco-editor").waitFor();
  await page.locator(".monaco-editor .view-lines").click();
  await page.evaluate(() => (window.__longest = 0));
  const typed = "select name from t where a ".repeat(12).slice(0, 300);
  const t0 = Date.now();
  await page.keyboard.type(typed);
  const typingMs = Date.now() - t0;
  const shown = await page.locator(".monaco-editor .view-lines").evaluate((v) => v.textContent.replaceAll("\u00a0", " "));
  const longest = await page.evaluate(() => window.__longest);
  console.log(`typing 300 characters with browse_schema held 3 s: ${typingMs} ms, all in the editor at once: ${shown === typed ? "yes" : "NO (fault)"}, longest task ${Math.round(longest)} ms (goal: none over 50 ms)`);
} finally {
  await browser.close();
  host.stop();
}
