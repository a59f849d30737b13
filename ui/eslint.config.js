// The front end's lint rules: ESLint's and typescript-eslint's recommended sets with the two rules
// of hooks (the plugin's compiler-oriented rules judge patterns React itself supports), and the
// folders' own rule below; formatting is Prettier's (.prettierrc.json), checked beside it.
import js from "@eslint/js";
import { dirname, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

const src = resolve(dirname(fileURLToPath(import.meta.url)), "src");

const SHARED = new Set(["api", "components", "lib", "stores"]);

// Where a file of src lies: "feature:<name>" inside src/features/<name>/, "app" inside src/app/,
// "shared" inside one of the shared folders.
function placeOf(path) {
  const parts = relative(src, path).split(sep);
  if (parts[0] === "features" && parts.length > 2) return `feature:${parts[1]}`;
  if (parts.length < 2) return null;
  if (parts[0] === "app") return "app";
  return SHARED.has(parts[0]) ? "shared" : null;
}

// A feature reaches only its own files and the shared folders (api, components, lib, stores),
// which reach no feature; the app shell (src/app) composes the features and is reached by none
// of them. What two features share moves to a shared folder.
const featuresApart = {
  meta: {
    type: "problem",
    messages: {
      feature:
        "{{from}} imports {{to}}: a feature imports no other feature; move what both use to components, lib or stores.",
      shared: "A shared folder imports the feature {{to}}.",
      app: "{{to}} is the app shell, which composes the features: neither they nor the shared folders import it.",
    },
    schema: [],
  },
  create(context) {
    const from = placeOf(context.filename);
    if (from === null || from === "app") return {};
    const check = (source) => {
      if (source?.type !== "Literal" || typeof source.value !== "string") return;
      if (!source.value.startsWith(".")) return;
      const to = placeOf(resolve(dirname(context.filename), source.value));
      const data = { from, to: source.value };
      if (to === "app") context.report({ node: source, messageId: "app", data });
      else if (to?.startsWith("feature:") && to !== from)
        context.report({ node: source, messageId: from === "shared" ? "shared" : "feature", data });
    };
    return {
      ImportDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
    };
  },
};

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks, folders: { rules: { "features-apart": featuresApart } } },
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: "module",
    },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "folders/features-apart": "error",
      // Unused names are the compiler's (noUnusedLocals); an underscore marks one kept on purpose.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_" },
      ],
    },
  },
);
