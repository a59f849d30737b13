// Query-tab measurements in headless Chromium against the test host: frame times while a
// 100,000-row result scrolls top to bottom against a 100-row one, in five pairs whose ratios
// give the median and range (and the most rows the DOM ever held), first with a result made
// here, then with the same rows from SQLite through the real back end (with the time from Run
// to the drawn grid, and the longest task while a 200,000-row answer is read), and typing 300
// characters while the catalogue answer is held back 3 s.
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

// Scrolls the grid top to bottom for `frames` frames, one scroll position per frame, and
// reports frame times and the most rows drawn at once. Every step moves further than the rows
// drawn (view plus overscan), so each frame draws a wholly new set of rows whatever the
// result's size; a short result wraps to its top and goes down again.
async function scrollRun(page, frames) {
  return page.evaluate(async (frames) => {
    const grid = document.querySelector('[data-testid="result-grid"]');
    const range = grid.scrollHeight - grid.clientHeight;
    const step = Math.max(range / frames, grid.clientHeight + 2 * 12 * 26 + 26);
    const times = [];
    let most = 0;
    let position = 0;
    grid.scrollTop = 0;
    let last = await new Promise((r) => requestAnimationFrame(r));
    for (let i = 1; i <= frames; i++) {
      position = position + step > range + 1 ? 0 : position + step;
      grid.scrollTop = Math.min(position, range);
      const now = await new Promise((r) => requestAnimationFrame(r));
      times.push(now - last);
      last = now;
      most = Math.max(most, grid.querySelectorAll('[data-testid="result-row"]').length);
    }
    times.sort((a, b) => a - b);
    return {
      median: times[Math.floor(times.length / 2)],
      p95: times[Math.floor(times.length * 0.95)],
      most,
      // A partly shown row at either end counts as visible.
      visible: Math.ceil(grid.clientHeight / 26) + 1,
      reachedBottom: Math.abs(grid.scrollTop - range) < 2 || position === 0,
    };
  }, frames);
}

const host = await startHost();
// Unthrottled: frames are not held to the display's rate, so a frame's time is its work.
const browser = await launchBrowser(["--disable-frame-rate-limit", "--disable-gpu-vsync"]);
try {
  await host.call("save_connection", { profile: sqliteProfile("bench", join(host.dataDir, "bench.db")), secret: null });
  // No row cap: the real back end's run answers all 100,000 rows.
  await host.call("save_app_settings", { settings: { theme: "dark", defaultRowLimit: 0, queryTimeoutMs: 0 } });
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
  // Interleaved pairs, each ratio taken within its pair, so a slow moment of the machine
  // weighs on both sides of one pair instead of on one side of the figure.
  const pairs = async (run, sizes) => {
    const out = [];
    // Always small then large: a run waits for its row count, which must differ from the one
    // already shown.
    for (let i = 0; i < 5; i++) out.push([await run(sizes[0]), await run(sizes[1])]);
    const ratios = out.map(([s, l]) => l.median / s.median).sort((x, y) => x - y);
    const mid = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
    return {
      small: mid(out.map(([s]) => s.median)),
      large: mid(out.map(([, l]) => l.median)),
      p95: mid(out.map(([, l]) => l.p95)),
      most: Math.max(...out.map(([, l]) => l.most)),
      visible: out[0][1].visible,
      shown: [mid(out.map(([s]) => s.shown ?? 0)), mid(out.map(([, l]) => l.shown ?? 0))],
      ratio: ratios[Math.floor(ratios.length / 2)],
      range: `${ratios[0].toFixed(2)}-${ratios[ratios.length - 1].toFixed(2)}`,
    };
  };
  const mock = await pairs(measure, [100, 100000]);
  console.log(`100-row result: median frame ${mock.small.toFixed(2)} ms`);
  console.log(`100,000-row result, top to bottom: median frame ${mock.large.toFixed(2)} ms (p95 ${mock.p95.toFixed(2)} ms), at most ${mock.most} rows in the DOM (bound: ${mock.visible} visible + 2 x 12 overscan = ${mock.visible + 24}: ${mock.most <= mock.visible + 24 ? "kept" : "EXCEEDED (fault)"})`);
  console.log(`frame ratio 100,000 / 100 rows: ${mock.ratio.toFixed(2)}x (pairs ${mock.range}; goal <= 1.1x)`);

  // The same shapes from SQLite through the real back end: the answer as the host writes it.
  await page.unroute("**/ipc/run_statement");
  const sqliteRows = (n) =>
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${n - 1}) ` +
    "SELECT i AS id, 'name ' || i AS name, i * 1.5 AS amount, " +
    "CASE WHEN i % 3 = 0 THEN NULL ELSE 'a longer text that fills its cell and is cut with an ellipsis' END AS note, " +
    "i % 2 = 0 AS flag FROM n";
  const measureReal = async (n) => {
    await page.locator(".monaco-editor .view-lines").click();
    await page.keyboard.press("Control+A");
    await page.keyboard.insertText(sqliteRows(n));
    const t0 = Date.now();
    await page.keyboard.press("Control+Enter");
    await page.getByTestId("result-count").filter({ hasText: `${n.toLocaleString("en-US")} rows` }).waitFor({ timeout: 120000 });
    const shown = Date.now() - t0;
    await page.waitForTimeout(300);
    return { shown, ...(await scrollRun(page, 240)) };
  };
  const real = await pairs(measureReal, [100, 100000]);
  console.log(`real back end (SQLite): 100 rows shown ${real.shown[0]} ms after Run, median frame ${real.small.toFixed(2)} ms; 100,000 rows shown ${real.shown[1]} ms after Run, median frame ${real.large.toFixed(2)} ms (p95 ${real.p95.toFixed(2)} ms), at most ${real.most} rows in the DOM`);
  console.log(`real back end frame ratio 100,000 / 100 rows: ${real.ratio.toFixed(2)}x (pairs ${real.range}; goal <= 1.1x)`);

  // The page keeps answering while a large answer is read: the longest main-thread task from
  // Run to the drawn grid of 200,000 rows.
  await page.evaluate(() => {
    window.__runTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__runTasks.push(Math.round(e.duration));
    }).observe({ type: "longtask" });
  });
  await page.locator(".monaco-editor .view-lines").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(sqliteRows(200000));
  await page.evaluate(() => (window.__runTasks = []));
  const runFrom = Date.now();
  await page.keyboard.press("Control+Enter");
  await page.getByTestId("result-count").filter({ hasText: "200,000 rows" }).waitFor({ timeout: 120000 });
  await page.getByTestId("result-row").first().waitFor();
  const bigShown = Date.now() - runFrom;
  const runTasks = await page.evaluate(() => window.__runTasks);
  console.log(`real back end (SQLite): 200,000 rows shown ${bigShown} ms after Run; longest main-thread task meanwhile ${Math.max(0, ...runTasks)} ms (goal: none over 200 ms); tasks over 50 ms: ${runTasks.length ? runTasks.join(", ") + " ms" : "none"}`);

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
  await page.evaluate(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__tasks.push(`${Math.round(e.duration)}@${Math.round(e.startTime - (window.__typingFrom ?? 0))}`);
    }).observe({ type: "longtask" });
  });
  await page.evaluate(() => (window.__typingFrom = performance.now()));
  const t0 = Date.now();
  await page.keyboard.type(typed);
  const typingMs = Date.now() - t0;
  const shown = await page.locator(".monaco-editor .view-lines").evaluate((v) => v.textContent.replaceAll("\u00a0", " "));
  const longest = await page.evaluate(() => window.__longest);
  const tasks = await page.evaluate(() => window.__tasks);
  console.log(`typing 300 characters with browse_schema held 3 s: ${typingMs} ms, all in the editor at once: ${shown === typed ? "yes" : "NO (fault)"}, longest task ${Math.round(longest)} ms (goal: none over 50 ms); tasks over 50 ms: ${tasks.length ? tasks.join(", ") + " ms" : "none"}`);
} finally {
  await browser.close();
  host.stop();
}
