// Data and structure tabs until their views are built: which object the tab is bound to.
import type { ObjectTab } from "../../stores/tab-store";

export function ObjectView(props: { tab: ObjectTab }) {
  const { tab } = props;
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-1 p-4 text-xs text-muted-foreground" data-testid={`${tab.kind}-view`}>
      <p className="text-sm text-foreground">{tab.title}</p>
      <p className="font-mono">{tab.path.join(" / ")}</p>
    </div>
  );
}
