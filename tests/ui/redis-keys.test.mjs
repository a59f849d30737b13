// Redis keys in the explorer against the real back end and the Redis server of
// scripts/test-services: a key opens as itself at any depth and whatever it ends with, the data
// view asking with the node's own path.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, profileFor, runSetUp, startHost } from "./harness.mjs";

const port = process.env.QV_REDIS_PORT;
const KEYS = ["user:1", "user", "a:b:c", "t2:colon:", ":x", ":x:"];
let host, browser, conn;

const run = (statement) => runSetUp(host, conn.id, statement);

before(async () => {
  if (!port) return;
  host = await startHost();
  browser = await launchBrowser();
  conn = await host.call("save_connection", {
    // A database of its own: the connector tests use the low numbers.
    profile: profileFor(
      "keys",
      { engine: "redis", url: `redis://127.0.0.1:${port}/42`, username: process.env.QV_REDIS_USER },
      { aiEnabled: false },
    ),
    secret: { password: process.env.QV_REDIS_PASSWORD },
  });
  await host.call("connect_connection", { id: conn.id });
  await run("FLUSHDB");
  await run(["MSET", ...KEYS.flatMap((k) => [`'${k}'`, `'value of ${k}'`]), "t2:colon", "other"].join(" "));
});
after(async () => {
  if (conn) await run("FLUSHDB");
  await browser?.close();
  host?.stop();
});

const rows = (page) => page.getByTestId("explorer-row");
const names = (page) => rows(page).evaluateAll((rs) => rs.map((r) => r.querySelector("span.truncate").textContent));
const named = (page, name) => rows(page).filter({ has: page.locator("span.truncate", { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) });

// Opens the data of a key row and answers the path it was asked with and the cell shown.
async function openData(page, row) {
  await row.click({ button: "right" });
  const asked = page.waitForRequest((r) => r.url().includes("/ipc/fetch_table_data"));
  await page.getByRole("menuitem", { name: "Open Data" }).click();
  const path = (await asked).postDataJSON().path;
  const cell = page.locator('[data-testid="data-view"]:visible [data-testid="result-cell"]').first();
  await cell.waitFor();
  return { path, cell: await cell.textContent() };
}

test("keys open as themselves, in namespaces and at the top level, trailing colon kept", { skip: !port && "QV_REDIS_PORT is not set" }, async () => {
  const { page, problems } = await openApp(browser, host);
  await page.getByTestId("connection-row").filter({ hasText: "keys" }).click();
  await rows(page).first().waitFor();
  // Namespaces first (named by their prefix), then the keys outside any namespace.
  assert.deepEqual(await names(page), ["a", "t2", "user", ":x", ":x:", "user"]);

  await named(page, "user").first().click();
  await named(page, "user:1").waitFor();
  assert.deepEqual(await openData(page, named(page, "user:1")), { path: ["user:", "user:1"], cell: "value of user:1" });

  await named(page, "t2").click();
  await named(page, "t2:colon:").waitFor();
  assert.deepEqual(await openData(page, named(page, "t2:colon:")), { path: ["t2:", "t2:colon:"], cell: "value of t2:colon:" });
  assert.deepEqual(await openData(page, named(page, "t2:colon")), { path: ["t2:", "t2:colon"], cell: "other" });

  await named(page, "a").click();
  assert.deepEqual(await openData(page, named(page, "a:b:c")), { path: ["a:", "a:b:c"], cell: "value of a:b:c" });

  for (const key of [":x", ":x:"]) {
    assert.deepEqual(await openData(page, named(page, key)), { path: [key], cell: `value of ${key}` });
  }
  // The key "user" beside the namespace "user:".
  assert.deepEqual(await openData(page, named(page, "user").last()), { path: ["user"], cell: "value of user" });
  assert.deepEqual(problems, []);
  await page.close();
});
