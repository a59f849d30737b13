// A structure tab: the description of one object. Every text of the server (names, types,
// defaults, comments, DDL, details) is drawn as text.
import { ArrowRight, Copy, KeyRound } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { toAppError } from "../../api/client";
import { schemaApi } from "../../api/commands";
import type { AppError, ObjectStructure } from "../../api/types";
import { ErrorBlock } from "../../components/error-block";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/spinner";
import type { ObjectTab } from "../../stores/tab-store";
import { toast } from "../../stores/toast-store";
import { latestOnly } from "../../lib/latest-only";
import {
  definitionHeading,
  detailEntries,
  relationshipSides,
  rowEstimateText,
  structureSections,
} from "./structure-logic";

export function StructureView(props: { tab: ObjectTab }) {
  const { tab } = props;
  const [structure, setStructure] = useState<ObjectStructure | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<AppError | null>(null);
  const guard = useRef(latestOnly());
  const pathKey = JSON.stringify(tab.path);

  useEffect(() => {
    const ticket = guard.current.take();
    setLoading(true);
    setError(null);
    schemaApi
      .describe(tab.connectionId, JSON.parse(pathKey) as string[])
      .then(
        (s) => guard.current.isLatest(ticket) && setStructure(s),
        (e) => guard.current.isLatest(ticket) && setError(toAppError(e)),
      )
      .finally(() => guard.current.isLatest(ticket) && setLoading(false));
  }, [tab.connectionId, pathKey]);
  useEffect(() => () => guard.current.retire(), []);

  if (loading) {
    return (
      <div
        className="m-auto flex items-center gap-2 text-xs text-muted-foreground"
        role="status"
        data-testid="structure-view"
      >
        <Spinner /> Loading structure…
      </div>
    );
  }
  if (error || !structure) {
    return (
      <div data-testid="structure-view">
        {error && <ErrorBlock error={error} testId="structure-error" />}
      </div>
    );
  }
  return <StructurePage s={structure} />;
}

const cell = "border-b border-border-subtle px-2 py-1 text-left align-top";
const head = "border-b border-border px-2 py-1 text-left font-medium text-muted-foreground";

function Section(props: { title: string; children: ReactNode; testId: string }) {
  return (
    <section data-testid={props.testId}>
      <h3 className="mb-2 text-2xs font-medium uppercase tracking-wide text-subtle-foreground">
        {props.title}
      </h3>
      {props.children}
    </section>
  );
}

const yesNo = (b: boolean) => (b ? "yes" : "no");

function StructurePage({ s }: { s: ObjectStructure }) {
  const sections = structureSections(s);
  const estimate = rowEstimateText(s.rowEstimate);
  const copyDdl = () => {
    void navigator.clipboard?.writeText(s.ddl ?? "").catch(() => undefined);
    toast.success("DDL copied");
  };
  return (
    <div className="min-h-0 flex-1 overflow-auto" data-testid="structure-view">
      <div className="flex flex-col gap-6 p-4 text-xs">
        <div className="flex items-center gap-2">
          <span className="rounded-sm bg-accent/15 px-1.5 py-0.5 text-2xs font-medium text-accent">
            {s.kind}
          </span>
          <span className="font-mono text-sm">{s.qualifiedName}</span>
          {estimate && <span className="ml-auto text-muted-foreground">{estimate}</span>}
        </div>
        {s.comment && (
          <p className="-mt-4 whitespace-pre-wrap italic text-subtle-foreground">{s.comment}</p>
        )}
        {sections.includes("columns") && (
          <Section title="Columns" testId="structure-columns">
            <table className="w-full border-collapse">
              <thead>
                <tr>
                  {["Name", "Type", "Nullable", "Default", "Comment"].map((h) => (
                    <th key={h} className={head}>
                      {h}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {s.columns.map((c) => (
                  <tr key={c.name} data-testid="structure-column">
                    <td className={cell}>
                      <span className="flex items-center gap-1 font-mono">
                        {c.isPrimaryKey && (
                          <KeyRound
                            size={12}
                            className="shrink-0 text-warning"
                            aria-label="Primary key"
                            data-testid="pk-icon"
                          />
                        )}
                        {c.name}
                      </span>
                    </td>
                    <td className={`${cell} font-mono`}>{c.dataType}</td>
                    <td className={cell}>{yesNo(c.nullable)}</td>
                    <td className={`${cell} font-mono`}>{c.default ?? "—"}</td>
                    <td className={cell}>{c.comment ?? "—"}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Section>
        )}
        {sections.includes("indexes") && (
          <Section title="Indexes" testId="structure-indexes">
            <table className="w-full border-collapse">
              <thead>
                <tr>
                  {["Name", "Columns", "Unique", "Primary"].map((h) => (
                    <th key={h} className={head}>
                      {h}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {s.indexes.map((ix) => (
                  <tr key={ix.name}>
                    <td className={`${cell} font-mono`}>{ix.name}</td>
                    <td className={`${cell} font-mono`}>{ix.columns.join(", ")}</td>
                    <td className={cell}>{yesNo(ix.unique)}</td>
                    <td className={cell}>{yesNo(ix.primary)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Section>
        )}
        {sections.includes("relationships") && (
          <Section title="Relationships" testId="structure-relationships">
            <div className="flex flex-col gap-1">
              {s.foreignKeys.map((fk, i) => {
                const sides = relationshipSides(s.qualifiedName, fk);
                return (
                  <div
                    key={`${fk.name}-${i}`}
                    className="flex items-center gap-2 rounded-sm border border-border px-2 py-1 font-mono"
                    data-testid="relationship"
                  >
                    <span>{sides.from}</span>
                    <ArrowRight
                      size={12}
                      className="shrink-0 text-subtle-foreground"
                      aria-label="references"
                    />
                    <span>{sides.to}</span>
                    <span className="ml-auto text-subtle-foreground">{fk.name}</span>
                  </div>
                );
              })}
            </div>
          </Section>
        )}
        {sections.includes("sample") && (
          <Section title="Sample document" testId="structure-sample">
            <pre className="overflow-x-auto rounded-sm border border-border bg-background p-2 font-mono">
              {JSON.stringify(s.sampleDocument, null, 2)}
            </pre>
          </Section>
        )}
        {sections.includes("details") && (
          <Section title="Details" testId="structure-details">
            <dl className="flex flex-col gap-2">
              {detailEntries(s.extra).map(([k, v]) => (
                <div key={k}>
                  <dt className="text-2xs uppercase text-subtle-foreground">{k}</dt>
                  <dd className="whitespace-pre-wrap break-words">{v}</dd>
                </div>
              ))}
            </dl>
          </Section>
        )}
        {sections.includes("definition") && (
          <Section title={definitionHeading(s.ddlIsVerbatim)} testId="structure-definition">
            <div className="relative">
              <pre
                className="overflow-x-auto whitespace-pre rounded-sm border border-border bg-background p-2 pt-10 font-mono"
                data-testid="ddl"
              >
                {s.ddl}
              </pre>
              <Button
                variant="outline"
                size="sm"
                className="absolute right-2 top-2"
                onClick={copyDdl}
              >
                <Copy size={12} aria-hidden />
                Copy DDL
              </Button>
            </div>
          </Section>
        )}
      </div>
    </div>
  );
}
