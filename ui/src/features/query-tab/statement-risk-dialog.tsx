import { TriangleAlert } from "lucide-react";
import type { Environment, RiskAssessment } from "../../api/types";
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
  return (
    <ModalDialog open={props.open} onOpenChange={(open) => !open && props.onCancel()}>
      {/* The first control takes the focus on open, so Enter cancels rather than confirms. */}
      <div data-testid="statement-risk-dialog">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <TriangleAlert size={16} className="text-warning" aria-hidden />
            Confirm write on a protected connection
          </DialogTitle>
          <DialogDescription>
            This is a best-effort check based on statement keywords, not a guarantee — review it
            yourself before confirming.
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
