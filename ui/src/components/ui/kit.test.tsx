import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Button } from "./button";
import { Field } from "./field";
import { Input } from "./input";

afterEach(cleanup);

describe("widget kit", () => {
  it.each([
    ["only a hint", "use a number", null, "use a number"],
    ["an error hides the hint", "use a number", "must be whole", "must be whole"],
    ["neither", null, null, null],
  ])("Field with %s", (_name, hint, error, shown) => {
    const { container } = render(
      <Field label="Row limit" hint={hint} error={error}>
        <Input />
      </Field>,
    );
    const notes = [...container.querySelectorAll("p")].map((p) => p.textContent);
    expect(notes).toEqual(shown === null ? [] : [shown]);
    const input = screen.getByLabelText("Row limit");
    expect(input.getAttribute("aria-describedby") !== null).toBe(shown !== null);
  });

  it.each([
    [
      "the caller's height wins over the size's",
      { size: "sm" as const, className: "h-12" },
      ["h-12"],
      ["h-7"],
    ],
    ["the size's height without an override", { size: "lg" as const }, ["h-9"], ["h-12"]],
  ])("Button: %s", (_name, props, present, absent) => {
    render(<Button {...props}>Go</Button>);
    const classes = screen.getByRole("button", { name: "Go" }).className.split(/\s+/);
    present.forEach((c) => expect(classes).toContain(c));
    absent.forEach((c) => expect(classes).not.toContain(c));
  });

  it("names, errors and hints are text, never markup", () => {
    const name = '<b>x</b> "q"';
    const { container } = render(
      <Field label={name} error={name}>
        <Input />
      </Field>,
    );
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("p")?.textContent).toBe(name);
  });
});
