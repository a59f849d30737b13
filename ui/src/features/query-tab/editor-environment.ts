// One-time set-up of the code editor for the page: workers built into the app's own assets,
// the editor code from the bundle (never from a CDN), the two themes and the completion
// provider. The find widget's hidden controls leave the tab order through the library's own
// patch, which the editor entry (monaco.ts) loads.
import { loader } from "@monaco-editor/react";
import EditorWorker from "monaco-editor/editor/editor.worker?worker";
import JsonWorker from "monaco-editor/language/json/json.worker?worker";
import { schemaApi } from "../../api/commands";
import { SchemaCache, suggestionsFor, type CompletionContext } from "./completion";
import * as monaco from "./monaco";

type TextModel = monaco.editor.ITextModel;

// Weakly keyed: a disposed model takes its tie with it.
const ties = new WeakMap<TextModel, CompletionContext>();

export function bindCompletionContext(model: TextModel, context: CompletionContext): void {
  ties.set(model, { ...context });
}

export const schemaCache = new SchemaCache({
  browse: schemaApi.browse,
  describe: schemaApi.describe,
});

export const sqlCompletionProvider: monaco.languages.CompletionItemProvider = {
  async provideCompletionItems(model, position) {
    const context = ties.get(model);
    if (!context) return { suggestions: [] };
    const word = model.getWordAtPosition(position) ?? model.getWordUntilPosition(position);
    const range = new monaco.Range(
      position.lineNumber,
      word.startColumn,
      position.lineNumber,
      word.endColumn,
    );
    const list = await suggestionsFor(schemaCache, context, model.getValue());
    const Kind = monaco.languages.CompletionItemKind;
    return {
      suggestions: list.map((s) => ({
        label: s.label,
        insertText: s.insertText,
        kind: s.kind === "field" ? Kind.Field : Kind.Struct,
        detail: s.detail,
        sortText: s.sortText,
        range,
      })),
    };
  },
};

let ready = false;

export function initEditorEnvironment(): void {
  if (ready) return;
  ready = true;
  self.MonacoEnvironment = {
    getWorker: (_id: string, label: string) =>
      label === "json" ? new JsonWorker() : new EditorWorker(),
  };
  loader.config({ monaco });
  monaco.editor.defineTheme("quorvane-dark", {
    base: "vs-dark",
    inherit: true,
    rules: [],
    colors: {
      "editor.background": "#12161e",
      "editor.lineHighlightBackground": "#1a2029",
      "editorLineNumber.foreground": "#4b5566",
      "editorLineNumber.activeForeground": "#a6aebd",
    },
  });
  monaco.editor.defineTheme("quorvane-light", {
    base: "vs",
    inherit: true,
    rules: [],
    colors: { "editor.background": "#ffffff" },
  });
  monaco.languages.registerCompletionItemProvider("sql", sqlCompletionProvider);
}
