// The one way to the back end. The native side answers every call with {ok, value} or
// {ok, error}; a failure rejects with the error normalised to AppError.
import { readRowsAnswer, setBytesReleaser, textBytes, type RowEnds } from "./answer-rows";
import { readAnswerText } from "./exact-json";
import type { AppError } from "./types";

export type BridgeAnswer = { ok: true; value: unknown } | { ok: false; error: unknown };
export type Transport = (name: string, args: Record<string, unknown>) => Promise<BridgeAnswer>;

const FALLBACK_MESSAGE = "An unexpected error occurred.";

export function isAppError(value: unknown): value is AppError {
  return (
    typeof value === "object" &&
    value !== null &&
    "code" in value &&
    "message" in value &&
    typeof (value as { message: unknown }).message === "string"
  );
}

export function toAppError(value: unknown): AppError {
  if (isAppError(value)) return value;
  if (typeof value === "string") return { code: "internal", message: value, hint: null };
  if (value instanceof Error) return { code: "internal", message: value.message, hint: null };
  return { code: "internal", message: FALLBACK_MESSAGE, hint: null };
}

interface WebKitBridge {
  postMessage(message: unknown): Promise<unknown>;
}

// What the window's page extension adds to the page: a large answer's bytes, handed over from
// the window's shared memory without passing through a string (with the ends of its rows when
// the back end wrote them: counted from `rowsAt` of the bytes); giving such bytes back at once;
// and a request to collect.
interface PageExtension {
  take(
    id: string,
    done: (bytes: Uint8Array | null, ends: Uint32Array | null, rowsAt: number) => void,
  ): void;
  release(bytes: Uint8Array): void;
  collect(): void;
}

function webkitBridge(): WebKitBridge | undefined {
  const w = window as unknown as {
    webkit?: { messageHandlers?: Record<string, WebKitBridge | undefined> };
  };
  return w.webkit?.messageHandlers?.quorvane;
}

function pageExtension(): PageExtension | undefined {
  return (window as unknown as { quorvanePage?: PageExtension }).quorvanePage;
}

// Where the answers that carry a result keep its rows: those stay text until they are drawn.
const ROWS_AT: Record<string, readonly string[]> = {
  run_statement: ["value", "result", "rows"],
  fetch_table_data: ["value", "rows"],
};

const decoder = new TextDecoder();

// The answer of command `name` from its JSON text or that text's UTF-8 bytes (and where its rows
// end, when that is known).
export async function parseAnswer(
  raw: unknown,
  name = "",
  rowEnds?: RowEnds,
): Promise<BridgeAnswer> {
  const rowsPath = Object.hasOwn(ROWS_AT, name) ? ROWS_AT[name] : undefined;
  let answer: unknown = raw;
  if (rowsPath && (typeof raw === "string" || raw instanceof Uint8Array)) {
    answer = await readRowsAnswer(
      typeof raw === "string" ? await textBytes(raw) : raw,
      rowsPath,
      rowEnds,
    );
  } else if (typeof raw === "string") {
    answer = readAnswerText(raw);
  } else if (raw instanceof Uint8Array) {
    answer = readAnswerText(decoder.decode(raw));
  }
  if (typeof answer === "object" && answer !== null && "ok" in answer) {
    return answer as BridgeAnswer;
  }
  throw new Error("malformed answer from the command bridge");
}

// The window answers a large command with {"shared": id} instead of its text; the page extension
// then hands over the answer's bytes under that id.
const SHARED_PREFIX = '{"shared":';

interface SharedBytes {
  bytes: Uint8Array;
  rowEnds?: RowEnds;
}

function sharedAnswer(raw: unknown): Promise<SharedBytes> | undefined {
  if (typeof raw !== "string" || !raw.startsWith(SHARED_PREFIX)) return undefined;
  const { shared } = JSON.parse(raw) as { shared: string };
  const extension = pageExtension();
  if (!extension) return Promise.reject(new Error("The answer could not be handed to the page."));
  return new Promise((resolve, reject) =>
    extension.take(shared, (bytes, ends, rowsAt) =>
      bytes
        ? resolve({ bytes, rowEnds: ends ? { at: rowsAt, ends } : undefined })
        : reject(new Error("The answer could not be handed to the page.")),
    ),
  );
}

// Large work the page has let go of (an export's text and the rows it read) is collected soon:
// in the window by a full collection once the current task has ended (the page extension),
// elsewhere whenever the engine sees fit.
export function collectGarbage(): void {
  pageExtension()?.collect();
}

// In the window: the script message handler, which answers with the JSON text of the answer,
// or for a large one with where its bytes wait.
function windowTransport(bridge: WebKitBridge): Transport {
  const extension = pageExtension();
  if (extension)
    setBytesReleaser((bytes) => {
      extension.release(bytes);
      extension.collect();
    });
  return async (name, args) => {
    const raw = await bridge.postMessage({ name, args });
    const shared = await sharedAnswer(raw);
    return shared ? parseAnswer(shared.bytes, name, shared.rowEnds) : parseAnswer(raw, name);
  };
}

// In the test host: POST /ipc/<name> on the page's own origin, with the run's token.
function httpTransport(token: string): Transport {
  return async (name, args) => {
    const response = await fetch(`/ipc/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quorvane-Token": token },
      body: JSON.stringify(args),
    });
    const bytes = new Uint8Array(await response.arrayBuffer());
    try {
      return await parseAnswer(bytes, name);
    } catch {
      return { ok: false, error: decoder.decode(bytes) || `HTTP ${response.status}` };
    }
  };
}

function defaultTransport(): Transport {
  const bridge = typeof window !== "undefined" ? webkitBridge() : undefined;
  if (bridge) return windowTransport(bridge);
  const token =
    typeof window !== "undefined" ? new URLSearchParams(window.location.search).get("token") : null;
  if (token) return httpTransport(token);
  return async () => ({ ok: false, error: "The command bridge is not available." });
}

let transport: Transport | undefined;
let connectionError: ((connectionId: string) => void) | undefined;

// Called with the connection id of a command that failed with code "connection": the link may be
// gone, and whoever shows the connection's state asks the back end again.
export function onConnectionError(listener: ((connectionId: string) => void) | undefined): void {
  connectionError = listener;
}

// Tests replace the transport; the application uses the one its host offers.
export function setTransport(next: Transport | undefined): void {
  transport = next;
}

// Arguments are any object of named fields: request types are interfaces, which carry no index
// signature, so the transport's record view is taken here once.
export async function invokeCommand<T>(name: string, args: object = {}): Promise<T> {
  transport ??= defaultTransport();
  let answer: BridgeAnswer;
  try {
    answer = await transport(name, args as Record<string, unknown>);
  } catch (e) {
    throw toAppError(e);
  }
  if (!answer.ok) {
    const error = toAppError(answer.error);
    const connectionId = (args as { connectionId?: unknown }).connectionId;
    if (error.code === "connection" && typeof connectionId === "string")
      connectionError?.(connectionId);
    throw error;
  }
  return answer.value as T;
}
