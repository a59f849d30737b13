// Data-view measurement in headless Chromium against the test host: a page of 1,000 rows, one
// of them holding a 5 MB text cell, from the answer's arrival to its drawn grid and while it
// scrolls top to bottom; reports the longest task (goal: none over 50 ms), beside the same page
// with a one-character cell, so that a loaded machine's own long tasks can be told apart.
//   node bench/ui/data-view.bench.mjs TEST_HOST
import { randomUUID } from "node:crypto";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

process.env.QV_TEST_HOST = process.argv[2] ?? process.env.QV_TEST_HOST;
const here = dirname(fileURLToPath(import.meta.url));
const { launchBrowser, openApp, sqliteProfile, startHost } = await import(join(here, "../../tests/ui/harness.mjs"));

const pageOf = (BIG) => ({
  columns: ["id", "body", "raw"].map((name) => ({ name, dataType: "text", nullable: true })),
  rows: Array.from({ length: 1000 }, (_, i) => [
    { t: "Int", v: i },
    { t: "Text", v: i === 3 ? BIG : `row ${i}` },
    { t: "Bytes", v: "AP8Q" },
  ]),
  rowCount: 1000,
  rowsAffected: null,
  durationMs: 1,
  truncated: false,
  notices: [],
});
const bodies = {
  big: JSON.stringify({ ok: true, value: pageOf("x".repeat(5 * 1024 * 1024)) }),
  small: JSON.stringify({ ok: true, value: pageOf("x") }),
};
let body = bodies.big;

const host = await startHost();
const browser = await launchBrowser();
try {
  const profile = await host.call("save_connection", { profile: sqliteProfile("bench", join(host.dataDir, "bench.db")), secret: null });
  await host.call("connect_connection", { id: profile.id });
  await host.call("run_statement", { connectionId: profile.id, statement: "CREATE TABLE t (id INTEGER, body TEXT, raw BLOB)", maxRows: 0, timeoutMs: 0, confirmed: true, queryToken: randomUUID(), database: null });
  await host.call("save_app_settings", { settings: { theme: "dark", defaultRowLimit: 1000, queryTimeoutMs: 30000 } });
  const { page } = await openApp(browser, host);
  let answered = 0;
  await page.route("**/ipc/fetch_table_data", async (route) => {
    await route.fulfill({ contentType: "application/json", body });
    answered = Date.now();
  });
  await page.getByTestId("connection-row").click();
  await page.getByTestId("explorer-row").first().waitFor();
  const observe = () =>
    page.evaluate(() => {
      window.__tasks = [];
      window.__observer?.disconnect();
      window.__observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__tasks.push(e.duration);
      });
      window.__observer.observe({ type: "longtask" });
    });
  const scroll = () =>
    page.evaluate(async () => {
      window.__tasks = [];
      const grid = document.querySelector('[data-testid="result-grid"]');
      for (let i = 0; i <= 60; i++) {
        grid.scrollTop = ((grid.scrollHeight - grid.clientHeight) * i) / 60;
        await new Promise((r) => requestAnimationFrame(r));
      }
      await new Promise((r) => setTimeout(r, 200));
      return { tasks: [...window.__tasks], rows: grid.querySelectorAll('[data-testid="result-row"]').length };
    });
  const longest = (list) => (list.length === 0 ? 0 : Math.max(...list)).toFixed(0);
  const report = async (label, drawnAfter) => {
    const rendering = await page.evaluate(() => [...window.__tasks]);
    const scrolled = await scroll();
    console.log(`${label}: drawn ${drawnAfter} ms after the answer; longest task while fetching and drawing ${longest(rendering)} ms (${rendering.length} over 50 ms), while scrolling ${longest(scrolled.tasks)} ms (${scrolled.tasks.length} over 50 ms); ${scrolled.rows} rows in the DOM`);
    return rendering.length + scrolled.tasks.length;
  };

  await observe();
  await page.getByTestId("explorer-row").first().click({ button: "right" });
  await page.getByRole("menuitem", { name: "Open Data" }).click();
  await page.getByTestId("result-row").first().waitFor();
  await page.getByTestId("data-range").filter({ hasText: "1-1000 of 1,000" }).waitFor();
  const big = await report("1,000 rows with a 5 MB cell", Date.now() - answered);

  body = bodies.small;
  await observe();
  await page.getByTestId("data-toolbar").getByRole("button", { name: "Refresh" }).click();
  await page.waitForFunction(() => !document.querySelector('[data-testid="data-view"] [role="status"]') && document.querySelector('[data-testid="result-row"]'));
  const small = await report("1,000 rows, one-character cells (baseline)", Date.now() - answered);
  console.log(`goal: no task over 50 ms with the 5 MB cell: ${big === 0 ? "met" : `NOT MET (${big} tasks; the baseline page had ${small})`}`);
} finally {
  await browser.close();
  host.stop();
}
