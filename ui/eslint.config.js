// The front end's lint rules: ESLint's and typescript-eslint's recommended sets with the two rules
// of hooks (the plugin's compiler-oriented rules judge patterns React itself supports), and the
// boundaries of the source folders (eslint/places.js) as the table below; formatting is
// Prettier's (.prettierrc.json), checked beside it.
import js from "@eslint/js";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";
import { places } from "./eslint/places.js";

// Every file of src lies in one place; each place imports its own files and the places it
// reaches, nothing else. The app shell composes the features; a feature reaches only the shared
// folders (what two features share moves there), which reach no feature and not the shell; the
// top files start the app.
const PLACES = [
  { name: "entry", files: ["main.tsx"], reaches: ["root", "styles"] },
  { name: "styles", files: ["index.css"], reaches: [] },
  { name: "root", files: ["app-root.tsx"], reaches: ["app", "components", "stores", "lib", "api"] },
  {
    name: "app",
    files: ["app/**"],
    reaches: ["features/*", "components", "stores", "lib", "api"],
  },
  {
    name: "features/*",
    files: ["features/*/**"],
    reaches: ["components", "stores", "lib", "api"],
    note: "A feature imports no other feature, nor the app shell or its root; move what both use to components, lib or stores.",
  },
  {
    name: "components",
    files: ["components/**"],
    reaches: ["stores", "lib", "api"],
    note: "The shared folders import no feature and not the app shell.",
  },
  {
    name: "stores",
    files: ["stores/**"],
    reaches: ["lib", "api"],
    note: "The shared folders import no feature and not the app shell.",
  },
  {
    name: "lib",
    files: ["lib/**"],
    reaches: ["api"],
    note: "The shared folders import no feature and not the app shell.",
  },
  { name: "api", files: ["api/**"], reaches: [], note: "The command client imports nothing else." },
];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks, folders: { rules: { places } } },
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: "module",
    },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "folders/places": [
        "error",
        { root: resolve(dirname(fileURLToPath(import.meta.url)), "src"), places: PLACES },
      ],
      // Unused names are the compiler's (noUnusedLocals); an underscore marks one kept on purpose.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_" },
      ],
    },
  },
);
