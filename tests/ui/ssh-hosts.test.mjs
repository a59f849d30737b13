// The SSH host book nested in the connection dialog. The test host has no SSH host commands
// yet: list_ssh_hosts, save_ssh_host, delete_ssh_host and test_ssh_host are answered by an
// in-test book (switch to the real back end once it has them); validate_ssh_host_input and the
// connection commands are the real ones.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, openBookFromConnectionDialog, startHost, stubCommand } from "./harness.mjs";

let host, browser;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const toast = (page, title) => page.getByTestId("toast").filter({ hasText: title });

// A fake of the back end's SSH host book, recording what the page sends.
async function fakeHostBook(page, { failSave = false } = {}) {
  const book = { hosts: [], calls: [] };
  const sorted = () => [...book.hosts].sort((a, b) => a.name.localeCompare(b.name));
  await stubCommand(page, "list_ssh_hosts", () => ({ ok: true, value: sorted() }));
  await stubCommand(page, "save_ssh_host", (args) => {
    book.calls.push(["save", args]);
    if (failSave) return { ok: false, error: { code: "secrets", message: "", hint: null } };
    book.hosts = [...book.hosts.filter((h) => h.id !== args.host.id), args.host];
    return { ok: true, value: args.host };
  });
  await stubCommand(page, "delete_ssh_host", (args) => {
    book.calls.push(["delete", args]);
    book.hosts = book.hosts.filter((h) => h.id !== args.id);
    return { ok: true, value: null };
  });
  await stubCommand(page, "test_ssh_host", (args) => {
    book.calls.push(["test", args]);
    return { ok: true, value: { success: args.secret === "pw1", message: args.secret === "pw1" ? "Logged in as <ops>." : "Authentication failed.", latencyMs: 4, serverVersion: null } };
  });
  return book;
}

test("host book: add with validation and test, edit keeping the secret, delete with confirmation", async () => {
  const { page, problems } = await openApp(browser, host);
  const fake = await fakeHostBook(page);
  const { dialog, book } = await openBookFromConnectionDialog(page);
  await book.getByText("Saved once, reused by any connection — editing a host (or its stored password/passphrase) here updates every connection that uses it, with nothing to retype.").waitFor();
  await book.getByText("No saved SSH hosts yet.").waitFor();
  await book.getByRole("button", { name: "Add SSH host" }).click();
  const form = page.getByRole("dialog", { name: "Add SSH host" });
  await form.getByText("The stored password/passphrase is shared by every connection using this host.").waitFor();
  await form.getByText('A label to recognize this host by, e.g. "Prod bastion".').waitFor();
  await form.getByText("Leave blank to use your local OS username.").waitFor();
  assert.equal(await form.getByLabel("Name", { exact: true }).getAttribute("placeholder"), "Prod bastion");
  assert.equal(await form.getByLabel("Port", { exact: true }).inputValue(), "22");
  assert.equal(await form.getByRole("button", { name: "Add host" }).isDisabled(), true);

  await form.getByLabel("Name", { exact: true }).fill("Prod bastion");
  await form.getByLabel("Port", { exact: true }).fill("abc");
  await form.getByLabel("Authentication", { exact: true }).click();
  await page.getByRole("option", { name: "Private key" }).click();
  assert.equal(await form.getByLabel("Private key path").getAttribute("placeholder"), "/Users/you/.ssh/id_ed25519");
  await form.getByText("Leave blank if the key isn't encrypted.").waitFor();
  await form.getByRole("button", { name: "Add host" }).click();
  const box = form.getByTestId("problems");
  await box.waitFor();
  assert.deepEqual(await box.locator("li").allTextContents(), ["Host cannot be empty.", "Port must be between 1 and 65535.", "Choose an SSH private key file."]);
  assert.equal(fake.calls.length, 0);

  await form.getByLabel("Host", { exact: true }).fill("b.example");
  await form.getByLabel("Port", { exact: true }).fill("2222");
  await form.getByLabel("Username", { exact: true }).fill("ops");
  await form.getByLabel("Authentication", { exact: true }).click();
  await page.getByRole("option", { name: "Password" }).click();
  assert.equal(await form.getByLabel("Password", { exact: true }).getAttribute("placeholder"), "••••••••");
  await form.getByLabel("Password", { exact: true }).fill("pw1");
  await form.getByRole("button", { name: "Test" }).click();
  const result = form.getByTestId("test-result");
  await result.filter({ hasText: "Logged in as <ops>." }).waitFor();
  assert.equal(await result.getAttribute("data-success"), "true");
  assert.equal(await result.textContent(), "Logged in as <ops>.");
  await form.getByRole("button", { name: "Add host" }).click();
  await toast(page, "SSH host added").filter({ hasText: "Prod bastion" }).waitFor();
  const [, saved] = fake.calls.find(([kind]) => kind === "save");
  assert.equal(saved.secret, "pw1");
  assert.deepEqual({ ...saved.host, id: undefined, createdAt: undefined, updatedAt: undefined }, {
    id: undefined, name: "Prod bastion", host: "b.example", port: 2222, username: "ops", auth: { kind: "password" }, createdAt: undefined, updatedAt: undefined,
  });
  const rowItem = book.getByTestId("ssh-host-row");
  await rowItem.filter({ hasText: "ops@b.example:2222" }).waitFor();

  await book.getByRole("button", { name: "Edit Prod bastion" }).click();
  const editForm = page.getByRole("dialog", { name: "Edit SSH host" });
  assert.equal(await editForm.getByLabel("Password", { exact: true }).inputValue(), "");
  await editForm.getByText("Leave blank to keep the saved password.").waitFor();
  await editForm.getByRole("button", { name: "Test" }).click();
  await editForm.locator('[data-testid="test-result"][data-success="false"]').filter({ hasText: "Authentication failed." }).waitFor();
  assert.equal(fake.calls.at(-1)[1].secret, null);
  await editForm.getByLabel("Authentication", { exact: true }).click();
  await page.getByRole("option", { name: "Private key" }).click();
  await editForm.getByText("Leave blank to keep the saved passphrase.").waitFor();
  await editForm.getByLabel("Authentication", { exact: true }).click();
  await page.getByRole("option", { name: "Password" }).click();
  await editForm.getByLabel("Port", { exact: true }).fill("2200");
  await editForm.getByRole("button", { name: "Save changes" }).click();
  await toast(page, "SSH host updated").waitFor();
  const lastSave = fake.calls.filter(([kind]) => kind === "save").at(-1)[1];
  assert.equal(lastSave.secret, null);
  assert.equal(lastSave.host.createdAt, saved.host.createdAt);
  await rowItem.filter({ hasText: "ops@b.example:2200" }).waitFor();

  await book.getByRole("button", { name: "Delete Prod bastion" }).click();
  const confirm = page.getByRole("dialog", { name: 'Delete SSH host "Prod bastion"? Connections using it will need a password again.' });
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await confirm.waitFor({ state: "detached" });
  assert.equal(await rowItem.count(), 1);
  await book.getByRole("button", { name: "Delete Prod bastion" }).click();
  await confirm.getByRole("button", { name: "OK" }).click();
  await toast(page, "SSH host deleted").filter({ hasText: "Prod bastion" }).waitFor();
  await book.getByText("No saved SSH hosts yet.").waitFor();
  await book.getByRole("button", { name: "Close" }).last().click();
  await book.waitFor({ state: "detached" });
  assert.equal(await dialog.isVisible(), true);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a host added in the book is chosen in the tunnel section; deleting it leaves the saved profile's copied fields", async () => {
  const { page, problems } = await openApp(browser, host);
  await fakeHostBook(page);
  const { dialog, book } = await openBookFromConnectionDialog(page);
  await book.getByRole("button", { name: "Add SSH host" }).click();
  const form = page.getByRole("dialog", { name: "Add SSH host" });
  await form.getByLabel("Name", { exact: true }).fill("Jump ünï");
  await form.getByLabel("Host", { exact: true }).fill("jump.example");
  await form.getByRole("button", { name: "Add host" }).click();
  await book.getByTestId("ssh-host-row").filter({ hasText: "jump.example:22" }).waitFor();
  await book.getByRole("button", { name: "Close" }).last().click();
  await book.waitFor({ state: "detached" });

  await dialog.getByLabel("Saved host").click();
  await page.getByRole("option", { name: "Jump ünï" }).click();
  assert.equal(await dialog.getByLabel("SSH host").inputValue(), "jump.example");
  await dialog.getByLabel("Connection name").fill("via jump");
  await dialog.getByLabel("Username", { exact: true }).fill("u");
  await dialog.getByRole("button", { name: "Create connection" }).click();
  await toast(page, "Connection created").waitFor();
  const profile = (await host.call("list_connections")).find((p) => p.name === "via jump");
  assert.equal(typeof profile.sshTunnel.savedHostId, "string");

  await page.getByRole("button", { name: "Actions for via jump" }).click();
  await page.getByRole("menuitem", { name: "Edit connection" }).click();
  const edit = page.getByRole("dialog", { name: "Edit Connection" });
  await edit.getByLabel("Saved host").filter({ hasText: "Jump ünï" }).waitFor();
  await edit.getByLabel("Saved host").click();
  await page.getByRole("option", { name: "Manage SSH hosts..." }).click();
  const book2 = page.getByRole("dialog", { name: "SSH hosts" });
  await book2.getByRole("button", { name: "Delete Jump ünï" }).click();
  await page.getByRole("dialog", { name: /^Delete SSH host/ }).getByRole("button", { name: "OK" }).click();
  await toast(page, "SSH host deleted").waitFor();
  const after = (await host.call("list_connections")).find((p) => p.id === profile.id);
  assert.deepEqual(after.sshTunnel, profile.sshTunnel);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed save without a message says so inside the form", async () => {
  const { page, problems } = await openApp(browser, host);
  await fakeHostBook(page, { failSave: true });
  const { book } = await openBookFromConnectionDialog(page);
  await book.getByRole("button", { name: "Add SSH host" }).click();
  const form = page.getByRole("dialog", { name: "Add SSH host" });
  await form.getByLabel("Name", { exact: true }).fill("x");
  await form.getByLabel("Host", { exact: true }).fill("x.example");
  await form.getByRole("button", { name: "Add host" }).click();
  await form.getByTestId("problems").filter({ hasText: "Could not save SSH host." }).waitFor();
  await form.getByRole("button", { name: "Back" }).click();
  await book.getByText("No saved SSH hosts yet.").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});
