import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { StatementRisk } from "../../api/types";
import { StatementRiskDialog } from "./statement-risk-dialog";

afterEach(cleanup);

const KEYWORDS =
  "This is a best-effort check based on statement keywords, not a guarantee — review it yourself before confirming.";
const REFUSED =
  "The server refused to run this in a read-only trial, because it writes. The refused attempt changed nothing.";
const SERVER_SAYS = "cannot execute INSERT in a read-only transaction";

const byKeyword: StatementRisk = {
  statement: "UPDATE t SET v = 1",
  isMutating: true,
  matchedKeywords: ["UPDATE"],
  serverMessage: null,
};
const refused: StatementRisk = {
  statement: "SELECT public.peek('x')",
  isMutating: true,
  matchedKeywords: ["WRITES ON THE SERVER"],
  serverMessage: SERVER_SAYS,
};
const reading: StatementRisk = {
  statement: "SELECT 1",
  isMutating: false,
  matchedKeywords: [],
  serverMessage: null,
};

describe("the confirmation says why it asks", () => {
  // The statements of the risk, the reason given, and the server's messages shown.
  const cases: Array<[string, StatementRisk[], string, string[]]> = [
    ["a keyword match", [reading, byKeyword], KEYWORDS, []],
    ["a statement the server refused", [reading, refused], REFUSED, [SERVER_SAYS]],
    ["both", [refused, byKeyword], `${REFUSED} ${KEYWORDS}`, [SERVER_SAYS]],
  ];
  it.each(cases)("%s", (_name, statements, reason, messages) => {
    render(
      <StatementRiskDialog
        open
        connectionName="prod"
        environment="production"
        risk={{ isMutating: true, statements }}
        onCancel={() => undefined}
        onConfirm={() => undefined}
      />,
    );
    expect(screen.getByTestId("statement-risk-reason").textContent).toBe(reason);
    expect(
      screen.queryAllByTestId("statement-risk-server-message").map((m) => m.textContent),
    ).toEqual(messages.map((m) => `The server said: ${m}`));
    const dialog = screen.getByTestId("statement-risk-dialog").textContent ?? "";
    for (const s of statements) expect(dialog.includes(s.statement)).toBe(s.isMutating);
  });
});
