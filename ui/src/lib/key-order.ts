// Keys land in the field they were typed into. The window hands the page its key presses one at
// a time, each once the last was handled, but a click goes ahead of keys still waiting: when the
// page is busy, the last keys typed into one field arrive after a click on another and land there.
// Every event carries the time it happened, so a key that happened before a click that moved the
// focus is given to the field that had the focus then.

// A click that may have moved the focus: when it happened, and what had the focus before it.
interface FocusMove {
  at: number;
  from: Element | null;
}

type TextField = HTMLInputElement | HTMLTextAreaElement;

function isTextField(element: Element | null): element is TextField {
  if (!(element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement))
    return false;
  // The code editor reads its hidden text area its own way; keys meant for it are left alone.
  if (element.closest(".monaco-editor")) return false;
  return !element.disabled && !element.readOnly;
}

// Changes the field's text as typing would, so that the screen that owns it hears of it.
function edit(field: TextField, text: string, start: number, end: number, inputType: string) {
  field.setRangeText(text, start, end, "end");
  field.setSelectionRange(start + text.length, start + text.length);
  field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType, data: text || null }));
}

// Applies a key pressed in `field`; false for keys other than typing and deleting, and for fields
// without a caret (number and e-mail fields have none).
function applyKey(field: TextField, e: KeyboardEvent): boolean {
  if (e.ctrlKey || e.metaKey || e.altKey) return false;
  try {
    return applyTextKey(field, e.key);
  } catch {
    return false;
  }
}

function applyTextKey(field: TextField, key: string): boolean {
  let start = field.selectionStart ?? field.value.length;
  let end = field.selectionEnd ?? start;
  if ([...key].length === 1) {
    edit(field, key, start, end, "insertText");
    return true;
  }
  if (key === "Backspace" || key === "Delete") {
    if (start === end) {
      if (key === "Backspace") start = Math.max(0, start - 1);
      else end = Math.min(field.value.length, end + 1);
    }
    if (start !== end)
      edit(
        field,
        "",
        start,
        end,
        key === "Backspace" ? "deleteContentBackward" : "deleteContentForward",
      );
    return true;
  }
  return false;
}

export function keepKeysWhereTyped(doc: Document = document): () => void {
  const moves: FocusMove[] = [];
  const onPointerDown = (e: MouseEvent) => {
    moves.push({ at: e.timeStamp, from: doc.activeElement });
  };
  const onKeyDown = (e: KeyboardEvent) => {
    // Keys arrive in the order they happened: clicks before this key concern no later one.
    while (moves.length > 0 && moves[0].at <= e.timeStamp) moves.shift();
    if (moves.length === 0 || e.isComposing || e.defaultPrevented) return;
    // The key happened before the first click still ahead of it: the focus was that click's "from".
    const field = moves[0].from;
    if (field === e.target || !isTextField(field) || !field.isConnected) return;
    if (!applyKey(field, e)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  doc.addEventListener("mousedown", onPointerDown, true);
  doc.addEventListener("keydown", onKeyDown, true);
  return () => {
    doc.removeEventListener("mousedown", onPointerDown, true);
    doc.removeEventListener("keydown", onKeyDown, true);
  };
}
