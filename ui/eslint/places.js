// The front end's boundaries as data: every file of the source root lies in one place of a
// table, and each place names the places it may import. An import is read wherever one can
// stand (static and type imports, re-exports, import(), import.meta.glob, a type's import(), a
// test's vi.mock) and followed to the file it names; a template literal or a concatenation in
// import() reads as the glob Vite makes of it, and a glob reaches every file it matches. A file
// in no place, an import of one, a target that cannot be read from the text and an import that
// leads back to its own file (a cycle, type imports aside: they are erased) are errors too.
//
// Options: { root: absolute path of the source root, places: [{ name, files, reaches, note }] }
// - files: patterns of paths under the root ("app/**", "main.tsx"); "*" stands for one name,
//   which the place's name repeats ("features/*": one place per feature folder);
// - reaches: the names of the places it may import besides its own; "features/*" is every one.
import fs from "node:fs";
import path from "node:path";

const EXTENSIONS = [".ts", ".tsx", ".js", ".jsx", ".mjs", ".json", ".css"];
const VI_CALLS = new Set(["mock", "doMock", "unmock", "importActual", "importMock"]);

function toPosix(p) {
  return p.split(path.sep).join("/");
}

function escapeRegex(s) {
  return s.replace(/[.+^${}()|[\]\\]/g, "\\$&");
}

// A glob as a regular expression over posix paths: "**/" any folders, "**" anything, "*" and
// "?" within one name, "{a,b}" either.
function globRegex(glob) {
  let out = "";
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === "*" && glob[i + 1] === "*") {
      if (glob[i + 2] === "/") {
        out += "(?:.*/)?";
        i += 2;
      } else {
        out += ".*";
        i += 1;
      }
    } else if (c === "*") out += "[^/]*";
    else if (c === "?") out += "[^/]";
    else if (c === "{") {
      const close = glob.indexOf("}", i);
      if (close < 0) return null;
      out += `(?:${glob
        .slice(i + 1, close)
        .split(",")
        .map((alt) => escapeRegex(alt))
        .join("|")})`;
      i = close;
    } else if ("[]".includes(c)) return null;
    else out += escapeRegex(c);
  }
  return new RegExp(`^${out}$`);
}

// ---- The table -------------------------------------------------------------------------------

function compileTable(places) {
  return places.map((p) => ({
    ...p,
    patterns: p.files.map((f) => {
      const parts = f.split("/").map((part) => {
        if (part === "**") return "(?:.*)";
        if (part === "*") return "([^/]+)";
        return escapeRegex(part).replace(/\*/g, "[^/]*");
      });
      return new RegExp(`^${parts.join("/")}$`);
    }),
  }));
}

// The place of a path under the root: its entry and its instance's name ("features/explorer"),
// or null.
function placeOf(table, root, file) {
  const rel = toPosix(path.relative(root, file));
  if (rel.startsWith("..") || path.isAbsolute(rel)) return null;
  for (const entry of table) {
    for (const re of entry.patterns) {
      const m = re.exec(rel);
      if (!m) continue;
      let i = 1;
      const name = entry.name.replace(/\*/g, () => m[i++] ?? "*");
      return { entry, name };
    }
  }
  return null;
}

function reaches(from, to) {
  if (from.name === to.name) return true;
  return from.entry.reaches.some((r) => r === to.entry.name);
}

// ---- The files under the root and their imports ------------------------------------------------

const listings = new Map();
function filesUnder(root) {
  if (!listings.has(root)) {
    const out = [];
    const walk = (dir) => {
      for (const d of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, d.name);
        if (d.isDirectory()) walk(p);
        else out.push(p);
      }
    };
    walk(root);
    listings.set(root, out);
  }
  return listings.get(root);
}

function resolveFile(base) {
  const candidates = [base, ...EXTENSIONS.map((e) => base + e)];
  candidates.push(...EXTENSIONS.map((e) => path.join(base, "index" + e)));
  return candidates.find((c) => fs.existsSync(c) && fs.statSync(c).isFile()) ?? null;
}

// The string a node spells, or a glob for a template literal or a concatenation ("*" for each
// expression in it), or null.
function spelt(node) {
  if (!node) return null;
  if (node.type === "Literal" && typeof node.value === "string") return { text: node.value };
  if (node.type === "TemplateLiteral") {
    const text = node.quasis.map((q) => q.value.cooked ?? "").join("*");
    return { text, glob: node.expressions.length > 0 };
  }
  if (node.type === "BinaryExpression" && node.operator === "+") {
    const left = spelt(node.left) ?? { text: "*", glob: true };
    const right = spelt(node.right) ?? { text: "*", glob: true };
    return { text: left.text + right.text, glob: true };
  }
  return null;
}

function isImportMeta(node) {
  return (
    node?.type === "MetaProperty" && node.meta.name === "import" && node.property.name === "meta"
  );
}

// Every import of a program: { node, specifier: {text, glob} | null, how, load }. `load`: whether the
// import runs the module (a type import does not; a test's vi call is left out of cycles).
function importsOf(ast) {
  const found = [];
  const add = (node, source, how, load) =>
    found.push({ node, specifier: spelt(source), how, load });
  const visit = (node, parent) => {
    if (!node || typeof node.type !== "string") return;
    switch (node.type) {
      case "ImportDeclaration": {
        const typeOnly =
          node.importKind === "type" ||
          (node.specifiers.length > 0 && node.specifiers.every((s) => s.importKind === "type"));
        add(node.source, node.source, "import", !typeOnly);
        break;
      }
      case "ExportNamedDeclaration":
      case "ExportAllDeclaration":
        if (node.source) add(node.source, node.source, "export", node.exportKind !== "type");
        break;
      case "ImportExpression":
        add(node.source, node.source, "import()", true);
        break;
      case "TSImportType":
        add(node, node.argument?.literal ?? node.argument, "import type", false);
        break;
      case "TSExternalModuleReference":
        add(node.expression, node.expression, "require", parent?.importKind !== "type");
        break;
      case "CallExpression": {
        const c = node.callee;
        if (
          c.type === "MemberExpression" &&
          isImportMeta(c.object) &&
          (c.property.name === "glob" || c.property.name === "globEager")
        ) {
          const first = node.arguments[0];
          const items = first?.type === "ArrayExpression" ? first.elements : [first];
          for (const item of items) {
            const s = spelt(item);
            found.push({
              node: item ?? node,
              specifier: s && !s.glob ? { text: s.text, glob: true, pattern: true } : null,
              how: "import.meta.glob",
              load: true,
            });
          }
        } else if (c.type === "Identifier" && c.name === "require" && node.arguments[0]) {
          add(node.arguments[0], node.arguments[0], "require", true);
        } else if (
          c.type === "MemberExpression" &&
          c.object.type === "Identifier" &&
          c.object.name === "vi" &&
          VI_CALLS.has(c.property.name) &&
          node.arguments[0]
        ) {
          const s = spelt(node.arguments[0]);
          if (s && !s.glob)
            add(node.arguments[0], node.arguments[0], "vi." + c.property.name, false);
        }
        break;
      }
      default:
        break;
    }
    for (const key of Object.keys(node)) {
      if (key === "parent" || key === "loc" || key === "range") continue;
      const v = node[key];
      if (Array.isArray(v)) v.forEach((child) => visit(child, node));
      else if (v && typeof v.type === "string") visit(v, node);
    }
  };
  visit(ast, null);
  return found;
}

// The files an import reaches: [] for a package, null when its target cannot be read.
function targetsOf(imp, file, root) {
  const { specifier } = imp;
  if (!specifier) return null;
  let text = specifier.text.replace(/[?#].*$/, "");
  const negative = specifier.pattern && text.startsWith("!");
  if (negative) text = text.slice(1);
  const local = text.startsWith("./") || text.startsWith("../") || text.startsWith("/");
  if (!local) return specifier.glob ? null : [];
  // "/…" is the project's root, the folder above the source root.
  const base = text.startsWith("/")
    ? path.join(path.dirname(root), text)
    : path.resolve(path.dirname(file), text);
  if (!specifier.glob) return [resolveFile(base) ?? base];
  const re = globRegex(toPosix(base));
  if (!re) return null;
  const matches = filesUnder(root).filter((f) => re.test(toPosix(f)) && f !== file);
  return negative ? [] : matches;
}

// ---- The module graph, for cycles --------------------------------------------------------------

const parsed = new Map(); // file -> { mtime, edges }
function edgesOf(file, root, parser) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    return [];
  }
  const cached = parsed.get(file);
  if (cached && cached.mtime === stat.mtimeMs) return cached.edges;
  let edges = [];
  if (/\.(m?[jt]sx?)$/.test(file)) {
    try {
      const code = fs.readFileSync(file, "utf8");
      const ast = (parser.parseForESLint ?? parser.parse)(code, {
        filePath: file,
        sourceType: "module",
        ecmaVersion: "latest",
        ecmaFeatures: { jsx: /x$/.test(file) },
        loc: true,
        range: true,
      });
      const program = ast.ast ?? ast;
      edges = importsOf(program)
        .filter((i) => i.load)
        .flatMap((i) => targetsOf(i, file, root) ?? []);
    } catch {
      edges = [];
    }
  }
  parsed.set(file, { mtime: stat.mtimeMs, edges });
  return edges;
}

// A path from `from` back to `to` over the modules that run each other, or null.
function pathBack(from, to, root, parser) {
  const seen = new Set([from]);
  const stack = [[from, [from]]];
  while (stack.length) {
    const [at, trail] = stack.pop();
    for (const next of edgesOf(at, root, parser)) {
      if (next === to) return [...trail, to];
      if (seen.has(next) || !next.startsWith(root)) continue;
      seen.add(next);
      stack.push([next, [...trail, next]]);
    }
  }
  return null;
}

// ---- The rule ----------------------------------------------------------------------------------

export const places = {
  meta: {
    type: "problem",
    messages: {
      fileUnplaced:
        "{{file}} lies in no place of the boundary table (eslint.config.js): move it into one, or give its folder a place.",
      targetUnplaced:
        "{{how}} {{source}}: {{file}} lies in no place of the boundary table (eslint.config.js).",
      unreachable: "{{from}} does not reach {{to}} ({{how}} {{source}}).{{note}}",
      unreadable:
        "{{how}} whose target is not a string or a template literal: where it leads cannot be checked.",
      noMatch: "{{how}} {{source}} names no file.",
      cycle: "{{how}} {{source}} leads back to this file: {{trail}}.",
    },
    schema: [
      {
        type: "object",
        properties: {
          root: { type: "string" },
          places: {
            type: "array",
            items: {
              type: "object",
              properties: {
                name: { type: "string" },
                files: { type: "array", items: { type: "string" } },
                reaches: { type: "array", items: { type: "string" } },
                note: { type: "string" },
              },
              required: ["name", "files", "reaches"],
              additionalProperties: false,
            },
          },
        },
        required: ["root", "places"],
        additionalProperties: false,
      },
    ],
  },
  create(context) {
    const { root, places: table } = context.options[0];
    const compiled = compileTable(table);
    const file = context.filename;
    const rel = (f) => toPosix(path.relative(root, f));
    if (rel(file).startsWith("..")) return {};
    const parser = context.languageOptions.parser;
    return {
      "Program:exit"(program) {
        const from = placeOf(compiled, root, file);
        if (!from) {
          context.report({ node: program, messageId: "fileUnplaced", data: { file: rel(file) } });
          return;
        }
        for (const imp of importsOf(program)) {
          const source = imp.specifier ? JSON.stringify(imp.specifier.text) : "";
          const data = { how: imp.how, source };
          const targets = targetsOf(imp, file, root);
          if (targets === null) {
            context.report({ node: imp.node, messageId: "unreadable", data });
            continue;
          }
          if (imp.specifier?.glob && targets.length === 0 && !imp.specifier.text.startsWith("!")) {
            context.report({ node: imp.node, messageId: "noMatch", data });
            continue;
          }
          const told = new Set(); // one report per place an import reaches, and one cycle
          for (const target of targets) {
            const to = placeOf(compiled, root, target);
            const key = to ? to.name : target;
            if (told.has(key)) continue;
            if (!to) {
              told.add(key);
              context.report({
                node: imp.node,
                messageId: "targetUnplaced",
                data: { ...data, file: rel(target) },
              });
            } else if (!reaches(from, to)) {
              told.add(key);
              const note = from.entry.note ? ` ${from.entry.note}` : "";
              context.report({
                node: imp.node,
                messageId: "unreachable",
                data: { ...data, from: from.name, to: to.name, note },
              });
            } else if (imp.load && parser && !told.has("cycle")) {
              const back = pathBack(target, file, root, parser);
              if (back) told.add("cycle");
              if (back)
                context.report({
                  node: imp.node,
                  messageId: "cycle",
                  data: { ...data, trail: [file, ...back].map(rel).join(" → ") },
                });
            }
          }
        }
      },
    };
  },
};
