// Keys typed just before a click can reach the page after the click: the window hands the page
// one key at a time, each once the one before it has been handled, and clicks on their own. An
// action that reads what was typed into a field waits until the field has had no input for a
// moment, so that it reads every key typed before the click.
export const QUIET_MS = 150;
// However long keys keep arriving, the action runs after this.
export const LONGEST_MS = 2000;

export function typingSettled(field: EventTarget, quietMs = QUIET_MS, longestMs = LONGEST_MS) {
  return new Promise<void>((resolve) => {
    const deadline = performance.now() + longestMs;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const done = () => {
      field.removeEventListener("input", arm);
      resolve();
    };
    function arm() {
      clearTimeout(timer);
      timer = setTimeout(done, Math.max(0, Math.min(quietMs, deadline - performance.now())));
    }
    field.addEventListener("input", arm);
    arm();
  });
}
