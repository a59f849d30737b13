import type { ReactNode } from "react";
import { classNames } from "../../lib/theme";

export function SectionHeading(props: { title: string; children?: ReactNode; className?: string }) {
  return (
    <section className={classNames("flex flex-col gap-2", props.className)}>
      <h3 className="text-2xs font-semibold uppercase tracking-wider text-subtle-foreground">
        {props.title}
      </h3>
      {props.children}
    </section>
  );
}
