import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../../api/test-transport";
import type { ConnectionProfile } from "../../api/types";
import { connectionStore } from "../../stores/connection-store";
import { layoutStore } from "../../stores/layout-store";
import { settingsStore } from "../../stores/settings-store";
import { sshHostStore } from "../../stores/ssh-host-store";
import { tabStore } from "../../stores/tab-store";
import { toastStore } from "../../stores/toast-store";
import { ConnectionDialog } from "./connection-dialog";

const SECRET = "s3cret-Ω";
type AnyStore = { getState: () => unknown; setState: (state: unknown, replace: true) => void };
const STORES = [
  connectionStore,
  sshHostStore,
  tabStore,
  settingsStore,
  layoutStore,
  toastStore,
] as unknown as AnyStore[];
const initial = STORES.map((s) => [s, s.getState()] as const);

afterEach(cleanup);
beforeEach(() => {
  for (const [store, state] of initial) store.setState(state, true);
});

function bridge() {
  return new FakeBridge()
    .on("list_ssh_hosts", () => [])
    .on("validate_connection", () => [])
    .on("save_connection", (a) => a.profile)
    .on("default_environment_settings", () => ({ color: "#dc2626", readOnly: true }));
}

function Harness(props: {
  profile?: ConnectionProfile | null;
  open: boolean;
  onOpenChange?: (o: boolean) => void;
}) {
  return (
    <ConnectionDialog
      open={props.open}
      onOpenChange={props.onOpenChange ?? (() => {})}
      profile={props.profile ?? null}
      prefill={null}
    />
  );
}

const everyStore = () =>
  JSON.stringify(
    STORES.map((s) => s.getState()),
    (_k, v) => (v instanceof Set ? [...v] : v),
  );

describe("secrets in the connection dialog", () => {
  it("after a save no store holds the typed secrets, and a reopened dialog shows empty secret fields", async () => {
    const fake = bridge();
    let open = true;
    const { rerender } = render(<Harness open onOpenChange={(o) => (open = o)} />);
    fireEvent.change(screen.getByLabelText("Connection name"), { target: { value: "redis one" } });
    // Engine choice goes through the select; the draft starts on SQLite, which has no password.
    await act(async () => {
      fireEvent.click(screen.getByLabelText("Engine"));
    });
    const option = await screen.findByRole("option", { name: "Redis / Valkey" });
    await act(async () => {
      fireEvent.click(option);
    });
    fireEvent.change(await screen.findByLabelText("Password"), { target: { value: SECRET } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Create connection" }));
    });
    await waitFor(() => expect(open).toBe(false));
    const save = fake.calls.find((c) => c.name === "save_connection")!;
    expect(save.args.secret).toEqual({ password: SECRET });
    expect(JSON.stringify(save.args.profile)).not.toContain(SECRET);
    expect(connectionStore.getState().profiles.map((p) => p.name)).toEqual(["redis one"]);
    expect(everyStore()).not.toContain(SECRET);

    rerender(<Harness open={false} />);
    const saved = connectionStore.getState().profiles[0];
    rerender(<Harness open profile={saved} />);
    expect(((await screen.findByLabelText("Password")) as HTMLInputElement).value).toBe("");
    expect(screen.getByText("Leave blank to keep the saved password.")).toBeTruthy();
    // Rendering the selects in the fake DOM is slow on a busy machine.
  }, 60_000);
});
