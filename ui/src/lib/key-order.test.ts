import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { keepKeysWhereTyped } from "./key-order";

let stop: () => void;
let a: HTMLInputElement;
let b: HTMLInputElement;
const inputs: string[] = [];

beforeEach(() => {
  document.body.innerHTML = '<input id="a" value="ab"><input id="b" value=""><div id="c"></div>';
  a = document.getElementById("a") as HTMLInputElement;
  b = document.getElementById("b") as HTMLInputElement;
  for (const field of [a, b])
    field.addEventListener("input", () => inputs.push(`${field.id}=${field.value}`));
  inputs.length = 0;
  stop = keepKeysWhereTyped(document);
});
afterEach(() => stop());

// Events are stamped when made: keys made before a click happened before it, whenever they are
// dispatched.
const keyEvent = (key: string, init: KeyboardEventInit = {}) =>
  new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });

function click(target: HTMLElement) {
  target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
  target.focus();
}

describe("keys typed before a click that moved the focus", () => {
  it("go to the field they were typed into, at its caret, in order", () => {
    a.focus();
    a.setSelectionRange(2, 2);
    const late = ["c", "d", "Backspace", "e"].map((k) => keyEvent(k));
    click(b);
    for (const e of late) expect(b.dispatchEvent(e)).toBe(false);
    expect(a.value).toBe("abce");
    expect(inputs).toEqual(["a=abc", "a=abcd", "a=abc", "a=abce"]);
    // Keys typed after the click are the clicked field's own.
    const own = keyEvent("q");
    expect(b.dispatchEvent(own)).toBe(true);
    expect(a.value).toBe("abce");
  });

  it("a selection typed over is replaced; Delete removes what follows the caret", () => {
    a.focus();
    a.setSelectionRange(0, 1);
    const late = [keyEvent("X"), keyEvent("Delete")];
    click(b);
    for (const e of late) b.dispatchEvent(e);
    expect(a.value).toBe("X");
  });

  it.each([
    ["shortcuts", keyEvent("a", { ctrlKey: true })],
    ["keys that neither type nor delete", keyEvent("Enter")],
  ])("%s stay where they arrive", (_, e) => {
    a.focus();
    click(b);
    expect(b.dispatchEvent(e)).toBe(true);
    expect(a.value).toBe("ab");
  });

  it("a click that left the focus where it was changes nothing; nor does a field that is gone", () => {
    b.focus();
    const late = keyEvent("z");
    click(document.getElementById("c") as HTMLElement);
    b.focus();
    expect(b.dispatchEvent(late)).toBe(true);

    a.focus();
    const orphan = keyEvent("z");
    click(b);
    a.remove();
    expect(b.dispatchEvent(orphan)).toBe(true);
  });
});
