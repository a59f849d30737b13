// The query tab's module, loaded apart from the start-up script the first time a query tab is
// shown. The editor itself comes with its own change; the text is kept in the tab's record.
import { Textarea } from "../../components/ui/input";
import { tabStore, type QueryTab } from "../../stores/tab-store";

export default function QueryTabView(props: { tab: QueryTab }) {
  const { tab } = props;
  return (
    <div className="flex min-h-0 flex-1 flex-col p-2" data-testid="query-tab">
      <Textarea
        aria-label="Statement"
        spellCheck={false}
        defaultValue={tab.sql}
        onChange={(e) => tabStore.getState().updateQueryTab(tab.id, { sql: e.target.value, isDirty: true })}
        className="min-h-0 flex-1 resize-none"
      />
    </div>
  );
}
