// The query tab's text while the code editor is still on its way (its module loads with the first
// query tab, then the editor starts): a plain text field in the editor's place that takes the
// keys, so that nothing typed meanwhile is lost. When the editor is ready it takes over the text,
// the caret and the focus (query-tab.tsx). Part of the start-up script, as it stands in for the
// module being loaded.
import { useLayoutEffect, useRef } from "react";
import { useStore } from "zustand";
import { Spinner } from "../../components/ui/spinner";
import { layoutStore } from "../../stores/layout-store";
import { tabStore } from "../../stores/tab-store";

// Where typing stood in a tab's early field when that field went (its caret, whether it had the
// focus): the next early field of the tab goes on from there.
let last: { tabId: string; focused: boolean; start: number; end: number } | null = null;

// The early field on screen for each tab: the editor takes the caret and focus from it.
const fields = new Map<string, HTMLTextAreaElement>();

// The early field of `tabId` if it has the focus, with its caret.
export function focusedEarlyField(tabId: string): { start: number; end: number } | null {
  const field = fields.get(tabId);
  if (!field || document.activeElement !== field) return null;
  return { start: field.selectionStart, end: field.selectionEnd };
}

export function EarlyEditor(props: { tabId: string }) {
  const { tabId } = props;
  const sql = useStore(tabStore, (s) => {
    const tab = s.tabs.find((t) => t.id === tabId);
    return tab?.kind === "query" ? tab.sql : "";
  });
  const dark = useStore(layoutStore, (s) => s.resolvedTheme === "dark");
  const ref = useRef<HTMLTextAreaElement>(null);

  useLayoutEffect(() => {
    const field = ref.current;
    if (!field) return;
    // A field taking over from the one before it (the module arrived, the editor is starting).
    const before = last?.tabId === tabId ? last : null;
    last = null;
    if (before?.focused) {
      field.focus();
      field.setSelectionRange(before.start, before.end);
    }
    fields.set(tabId, field);
    return () => {
      if (fields.get(tabId) === field) fields.delete(tabId);
      last = {
        tabId,
        focused: document.activeElement === field,
        start: field.selectionStart,
        end: field.selectionEnd,
      };
    };
  }, [tabId]);

  return (
    <div className="relative min-h-0 flex-1" data-testid="early-editor">
      <textarea
        ref={ref}
        value={sql}
        spellCheck={false}
        aria-label="Query text"
        onChange={(e) =>
          tabStore.getState().updateQueryTab(tabId, { sql: e.target.value, isDirty: true })
        }
        // Where the editor draws its first line and column, so the text does not move when it
        // takes over.
        className="absolute inset-0 resize-none border-0 pl-16 pt-2.5 font-mono text-[13px] leading-[19px] outline-none"
        style={{ background: dark ? "#12161e" : "#ffffff", boxShadow: "none" }}
      />
      {/* Shown only if the wait lasts: an editor that starts at once draws no spinner. */}
      <div
        className="pointer-events-none absolute inset-0 flex flex-col items-center justify-center gap-2 text-2xs text-muted-foreground"
        style={{ animation: "fade-in 0.12s ease-out 0.3s both" }}
      >
        <Spinner label="Loading the editor" />
        Loading the editor…
      </div>
    </div>
  );
}
