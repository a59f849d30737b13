// Front-end measurements in headless Chromium against the test host: which chunks the first
// paint loads, and the longest main-thread task while a 10,000-table node appears and while
// the filter narrows it.   node bench/ui/frame.bench.mjs TEST_HOST
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

process.env.QV_TEST_HOST = process.argv[2] ?? process.env.QV_TEST_HOST;
const here = dirname(fileURLToPath(import.meta.url));
const { launchBrowser, sqliteProfile, startHost } = await import(join(here, "../../tests/ui/harness.mjs"));

const host = await startHost();
const browser = await launchBrowser();
try {
  await host.call("save_connection", { profile: sqliteProfile("bench", join(host.dataDir, "bench.db")), secret: null });
  const page = await browser.newPage({ viewport: { width: 1360, height: 860 } });
  const scripts = [];
  page.on("request", (r) => {
    if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
  });
  const TABLES = 10000;
  const big = { id: "big", name: "big", kind: "schema", qualifiedName: "big", hasChildren: true, metadata: null };
  const tables = Array.from({ length: TABLES }, (_, i) => ({
    id: `t${i}`, name: `table_${String(i).padStart(5, "0")}`, kind: "table", qualifiedName: `big.table_${i}`, hasChildren: true, metadata: null,
  }));
  // The catalogue answer is made here: the point is the tree's cost, not the engine's.
  await page.route("**/ipc/browse_schema", (route) => {
    const { path } = route.request().postDataJSON();
    const value = path.length === 0 ? [big] : path.length === 1 ? tables : [];
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
  });
  await page.addInitScript(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  const t0 = Date.now();
  await page.goto(host.pageUrl, { waitUntil: "load" });
  await page.getByTestId("welcome-screen").waitFor();
  const firstPaintMs = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1);
  const atFirstPaint = [...scripts];
  console.log(`first paint scripts: ${atFirstPaint.join(", ")}`);
  console.log(`first contentful paint: ${Math.round(firstPaintMs)} ms (page shown ${Date.now() - t0} ms after navigation)`);
  console.log(`query-tab chunk before a query tab: ${atFirstPaint.some((s) => s.includes("query-tab")) ? "LOADED (fault)" : "not loaded"}`);

  await page.getByTestId("connection-row").click();
  await page.getByTestId("explorer-row").first().waitFor();
  await page.evaluate(() => (window.__longest = 0));
  await page.getByTestId("explorer-row").first().click();
  await page.getByText("table_00000").waitFor();
  const appear = await page.evaluate(() => window.__longest);
  const rendered = await page.getByTestId("explorer-row").count();
  console.log(`10,000 tables under one node: longest task ${Math.round(appear)} ms while it appears, ${rendered} rows in the DOM`);
  let worst = 0;
  for (const text of ["t", "ta", "tab", "table_0", "table_01", "table_012"]) {
    await page.evaluate(() => (window.__longest = 0));
    await page.getByPlaceholder("Filter...").fill(text);
    await page.waitForTimeout(100);
    worst = Math.max(worst, await page.evaluate(() => window.__longest));
  }
  console.log(`filter keystrokes: longest task ${Math.round(worst)} ms (goal: none over 50 ms)`);

  await page.getByRole("button", { name: "Actions for bench" }).click();
  await page.getByRole("menuitem", { name: "New query" }).click();
  await page.getByTestId("query-tab").waitFor();
  console.log(`query-tab chunk after a query tab: ${scripts.some((s) => s.includes("query-tab")) ? "loaded" : "missing (fault)"}`);
} finally {
  await browser.close();
  host.stop();
}
