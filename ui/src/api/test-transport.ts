// A scripted command bridge for tests: answers by command name and records every call.
import { setTransport, type BridgeAnswer } from "./client";

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge {
  calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  private handlers = new Map<string, Handler>();

  constructor() {
    setTransport(async (name, args): Promise<BridgeAnswer> => {
      this.calls.push({ name, args });
      const handler = this.handlers.get(name);
      if (!handler) return { ok: false, error: `Command ${name} not found` };
      try {
        return { ok: true, value: await handler(args) };
      } catch (error) {
        return { ok: false, error };
      }
    });
  }

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }
}
