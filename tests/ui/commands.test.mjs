// Every command the front end calls (ui/src/api/commands.ts) exists on the back end and gets
// every argument key it reads. The calls and their keys are read from the source, so a new
// call is covered as soon as it is written; each is sent with well-formed values to a test host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { randomUUID } from "node:crypto";
import { startHost, sqliteProfile } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, "../../ui/src/api/commands.ts"), "utf8");

// Commands the front end already calls that the back end does not have yet. It may only shrink.
const NOT_YET_BUILT = [];

// The text of a balanced {...} starting at `start`.
function braced(text, start) {
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    if (text[i] === "{" || text[i] === "(") depth++;
    if (text[i] === "}" || text[i] === ")") depth--;
    if (depth === 0) return text.slice(start + 1, i);
  }
  throw new Error("unbalanced braces in commands.ts");
}

// Top-level keys of an object literal's body: `a, b: x ?? null, c: f({ ... })`.
function topLevelKeys(body) {
  const keys = [];
  let depth = 0;
  let part = "";
  for (const ch of body + ",") {
    if ("({[".includes(ch)) depth++;
    if (")}]".includes(ch)) depth--;
    if (ch === "," && depth === 0) {
      const key = part.trim().split(":")[0].trim();
      if (key) keys.push(key);
      part = "";
    } else part += ch;
  }
  return keys;
}

// The fields of `interface Name { ... }` in the API types.
function interfaceKeys(name) {
  const types = readFileSync(join(here, "../../ui/src/api/types.ts"), "utf8");
  const at = types.indexOf(`export interface ${name} {`);
  assert.ok(at >= 0, `types.ts has no interface ${name}`);
  return topLevelKeys(braced(types, types.indexOf("{", at)).replaceAll(";", ",")).map((k) => k.replace("?", ""));
}

function calls() {
  const found = [];
  // The table's commands go through command(), the window's own operations straight to
  // invokeCommand.
  const pattern = /(?:invokeCommand<[^()]*?>|\bcommand)\("([a-z_]+)"(,\s*)?/g;
  for (const m of source.matchAll(pattern)) {
    const after = m.index + m[0].length;
    let keys = [];
    if (m[2] && source[after] === "{") keys = topLevelKeys(braced(source, after));
    else if (m[2]) {
      // A request object passed whole: its keys are those of the parameter's declared type.
      const ident = /^\w+/.exec(source.slice(after))[0];
      const decl = [...source.slice(0, m.index).matchAll(new RegExp(`\\b${ident}: (\\w+)\\)`, "g"))].pop();
      assert.ok(decl, `cannot tell the type of ${ident} for ${m[1]}`);
      keys = interfaceKeys(decl[1]);
    }
    found.push({ name: m[1], keys });
  }
  return found;
}

let host;
let values;
before(async () => {
  host = await startHost();
  const profile = sqliteProfile("shop", join(host.dataDir, "shop.db"));
  const now = new Date().toISOString();
  const sshHost = { id: randomUUID(), name: "bastion", host: "127.0.0.1", port: 1, username: "qv", auth: { kind: "auto" }, createdAt: now, updatedAt: now };
  const context = { resultSampleTruncated: false };
  // Well-formed values by key, so that a reply can only fail on what the call itself lacks.
  values = {
    profile, secret: null, id: profile.id, environment: "local", engine: "sqlite", input: "sqlite:///tmp/x.db",
    host: sshHost, targetHost: "", ssh: null, sshSecret: null,
    connectionId: profile.id, path: [], statement: "SELECT 1", maxRows: 10, timeoutMs: 1000, confirmed: false,
    queryToken: randomUUID(), database: null, opts: { limit: 10, offset: 0, sort: null, filter: null }, limit: 10,
    settings: null, apiKey: null, context,
    request: { task: "generate_query", userPrompt: "x", context, engineLabel: "SQLite", connectionId: null },
    contents: "", options: {}, text: "SELECT 1; SELECT 2",
  };
  values.aiSettings = await host.call("get_ai_settings");
  values.appSettings = await host.call("get_app_settings");
});
after(() => host?.stop());

test("every command the front end calls exists and gets every key it reads", async () => {
  const list = calls();
  assert.ok(list.length >= 30, `read only ${list.length} calls from commands.ts`);
  const problems = [];
  for (const { name, keys } of list) {
    const args = {};
    for (const key of keys) {
      assert.ok(key in values, `no test value for the key ${key} of ${name}`);
      args[key] = values[key];
    }
    if (name === "save_ai_settings") args.settings = values.aiSettings;
    if (name === "save_app_settings") args.settings = values.appSettings;
    if (name === "write_text_file") args.path = join(host.dataDir, "never-chosen.txt");
    let text = "";
    try {
      await host.call(name, args);
    } catch (e) {
      text = e.message;
    }
    const missing = /Command \S+ not found/.test(text);
    if (missing && !NOT_YET_BUILT.includes(name)) problems.push(`${name}: not found on the back end`);
    if (!missing && NOT_YET_BUILT.includes(name)) problems.push(`${name}: built now, remove it from NOT_YET_BUILT`);
    const field = /missing required key (\w+)|missing field `([^`]+)`/.exec(text);
    if (field) problems.push(`${name}: the back end reads \`${field[1] ?? field[2]}\`, which the front end does not send`);
  }
  assert.deepEqual(problems, []);
});
