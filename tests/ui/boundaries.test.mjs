// The front end's boundary table (the rule folders/places of ui/eslint.config.js) against faults
// planted in a copy of ui/src: the copy as it is passes, and each planted import is refused in
// the file that makes it, with what it reaches.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  appendFileSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "../../ui");

// name, the files written (appended to when they exist), and per file the messages it must get
const PLANTS = [
  {
    name: "a template-literal import()",
    files: {
      "features/settings/settings-dialog.tsx":
        "\nexport const viaTemplate = (name: string) => import(`../${name}/schema-explorer.tsx`);\n",
    },
    expect: {
      "features/settings/settings-dialog.tsx":
        'features/settings does not reach features/explorer (import() "../*/schema-explorer.tsx")',
    },
  },
  {
    name: "import.meta.glob",
    files: {
      "features/query-tab/query-logic.ts":
        '\nexport const viaGlob = import.meta.glob("../explorer/*.ts");\n',
    },
    expect: {
      "features/query-tab/query-logic.ts":
        'features/query-tab does not reach features/explorer (import.meta.glob "../explorer/*.ts")',
    },
  },
  {
    name: "a bridge file directly in src/features",
    files: {
      "features/bridge.ts": 'export * from "./explorer/explorer-logic";\n',
      "features/data-view/data-view-logic.ts": '\nexport * from "../bridge";\n',
    },
    expect: {
      "features/bridge.ts": "features/bridge.ts lies in no place of the boundary table",
      "features/data-view/data-view-logic.ts":
        'export "../bridge": features/bridge.ts lies in no place of the boundary table',
    },
  },
  {
    name: "a bridge file in a new top folder",
    files: {
      "bridges/explorer.ts": 'export * from "../features/explorer/explorer-logic";\n',
      "features/structure-view/structure-logic.ts": '\nexport * from "../../bridges/explorer";\n',
    },
    expect: {
      "bridges/explorer.ts": "bridges/explorer.ts lies in no place of the boundary table",
      "features/structure-view/structure-logic.ts":
        'export "../../bridges/explorer": bridges/explorer.ts lies in no place of the boundary table',
    },
  },
  {
    name: "the app's root imported from a feature",
    files: { "features/ai-panel/ai-logic.ts": '\nimport "../../app-root";\n' },
    expect: {
      "features/ai-panel/ai-logic.ts":
        'features/ai-panel does not reach root (import "../../app-root")',
    },
  },
  {
    name: "a cycle",
    files: { "lib/format.ts": '\nimport "./labels";\n', "lib/labels.ts": '\nimport "./format";\n' },
    expect: {
      "lib/format.ts":
        'import "./labels" leads back to this file: lib/format.ts → lib/labels.ts → lib/format.ts',
    },
  },
  {
    name: "one feature importing another",
    files: {
      "features/bottom-panel/bottom-panel-logic.ts":
        '\nexport * from "../explorer/explorer-logic";\n',
    },
    expect: {
      "features/bottom-panel/bottom-panel-logic.ts":
        "features/bottom-panel does not reach features/explorer",
    },
  },
];

// A copy of the front end's sources and lint configuration, with its installed packages.
function copyOfUi() {
  const to = mkdtempSync(join(tmpdir(), "qv-places-"));
  for (const part of ["src", "eslint", "eslint.config.js", "package.json"])
    cpSync(join(ui, part), join(to, part), { recursive: true });
  symlinkSync(join(ui, "node_modules"), join(to, "node_modules"), "dir");
  return to;
}

// The messages of folders/places, by file under src.
function placesMessages(tree) {
  let out;
  try {
    out = execFileSync(join(tree, "node_modules/.bin/eslint"), ["--format", "json", "src"], {
      cwd: tree,
      encoding: "utf8",
      maxBuffer: 64 << 20,
    });
  } catch (e) {
    out = e.stdout;
  }
  const byFile = {};
  for (const result of JSON.parse(out)) {
    const rel = result.filePath.slice(join(tree, "src").length + 1);
    const ours = result.messages.filter((m) => m.ruleId === "folders/places");
    if (ours.length) byFile[rel] = ours.map((m) => m.message);
  }
  return byFile;
}

test("the unchanged sources keep to the boundary table", () => {
  const tree = copyOfUi();
  try {
    assert.deepEqual(placesMessages(tree), {});
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
});

test("each planted import is refused where it is made", () => {
  const tree = copyOfUi();
  try {
    for (const plant of PLANTS)
      for (const [file, text] of Object.entries(plant.files)) {
        const path = join(tree, "src", file);
        if (existsSync(path)) appendFileSync(path, text);
        else {
          mkdirSync(dirname(path), { recursive: true });
          writeFileSync(path, text);
        }
      }
    const messages = placesMessages(tree);
    const missed = [];
    for (const plant of PLANTS)
      for (const [file, expected] of Object.entries(plant.expect))
        if (!(messages[file] ?? []).some((m) => m.includes(expected)))
          missed.push(`${plant.name}: ${file} lacks "${expected}" (has ${JSON.stringify(messages[file] ?? [])})`);
    assert.deepEqual(missed, []);
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
});
