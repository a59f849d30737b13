import { TriangleAlert } from "lucide-react";
import type { Environment, RiskAssessment, StatementRisk } from "../../api/types";
import { Badge, type BadgeVariant } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import {
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  ModalDialog,
} from "../../components/ui/dialog";
import { ENVIRONMENT_LABELS } from "../../lib/labels";

const ENVIRONMENT_CHIP: Record<Environment, BadgeVariant> = {
  local: "neutral",
  development: "accent",
  staging: "warning",
  production: "danger",
};

// The back end's mark on a statement that its words let through and the server, trying it
// read-only, refused as a write.
const WRITES_ON_THE_SERVER = "WRITES ON THE SERVER";
const refusedByServer = (s: StatementRisk) => s.matchedKeywords.includes(WRITES_ON_THE_SERVER);

const KEYWORD_CHECK_TEXT =
  "This is a best-effort check based on statement keywords, not a guarantee — review it yourself before confirming.";
const SERVER_REFUSAL_TEXT =
  "The server refused to run this in a read-only trial, because it writes. The refused attempt changed nothing.";

export interface StatementRiskDialogProps {
  open: boolean;
  connectionName: string;
  environment: string;
  risk: RiskAssessment | null;
  onCancel: () => void;
  onConfirm: () => void;
}

export function StatementRiskDialog(props: StatementRiskDialogProps) {
  const env = props.environment as Environment;
  const mutating = props.risk?.statements.filter((s) => s.isMutating) ?? [];
  const refused = mutating.some(refusedByServer);
  // A keyword match and a refusal are told apart; a text with both says both.
  const byKeywords = !refused || mutating.some((s) => !refusedByServer(s));
  return (
    <ModalDialog open={props.open} onOpenChange={(open) => !open && props.onCancel()}>
      {/* The first control takes the focus on open, so Enter cancels rather than confirms. */}
      <div data-testid="statement-risk-dialog">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <TriangleAlert size={16} className="text-warning" aria-hidden />
            Confirm write on a protected connection
          </DialogTitle>
          <DialogDescription data-testid="statement-risk-reason">
            {[refused && SERVER_REFUSAL_TEXT, byKeywords && KEYWORD_CHECK_TEXT]
              .filter(Boolean)
              .join(" ")}
          </DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-3 px-5 py-4 text-sm">
          <p className="flex items-center gap-2">
            <span className="text-muted-foreground">Connection:</span>
            <span className="font-medium">{props.connectionName}</span>
            <Badge variant={ENVIRONMENT_CHIP[env] ?? "neutral"}>
              {ENVIRONMENT_LABELS[env] ?? props.environment}
            </Badge>
          </p>
          <ul className="flex max-h-64 flex-col gap-2 overflow-auto rounded-md border border-warning/40 bg-warning/10 p-3">
            {mutating.map((s, i) => (
              <li key={i} className="flex flex-col gap-1.5">
                <code className="whitespace-pre-wrap break-all font-mono text-xs">
                  {s.statement}
                </code>
                <span className="flex flex-wrap gap-1">
                  {s.matchedKeywords.map((k, j) => (
                    <Badge key={j} variant="warning" className="uppercase">
                      {k}
                    </Badge>
                  ))}
                </span>
                {s.serverMessage && (
                  <p className="text-xs" data-testid="statement-risk-server-message">
                    <span className="text-muted-foreground">The server said: </span>
                    <span className="break-words font-mono">{s.serverMessage}</span>
                  </p>
                )}
              </li>
            ))}
          </ul>
        </div>
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={props.onCancel}>
            Cancel
          </Button>
          <Button variant="danger" size="sm" onClick={props.onConfirm}>
            Run anyway
          </Button>
        </DialogFooter>
      </div>
    </ModalDialog>
  );
}
