// The page as it stands: the theme, the product mark and the back end's version, or the
// error that kept the version from arriving.
import { useEffect, useState } from "react";
import { settingsApi } from "./api/commands";
import { toAppError } from "./api/client";
import type { AppError } from "./api/types";
import { layoutStore } from "./stores/layout-store";

export function AppRoot() {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<AppError | null>(null);

  useEffect(() => {
    void layoutStore.getState().initTheme();
    settingsApi
      .version()
      .then(setVersion)
      .catch((e: unknown) => setError(toAppError(e)));
  }, []);

  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 bg-background text-foreground">
      <img src="/quorvane-mark.svg" alt="" width={56} height={56} />
      <h1 className="text-lg font-semibold">Quorvane</h1>
      {version !== null && (
        <p data-testid="app-version" className="text-sm text-muted-foreground">
          Version {version}
        </p>
      )}
      {error !== null && (
        <div role="alert" data-testid="app-error" className="max-w-md rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-sm text-danger">
          <p>{error.message}</p>
          {error.hint ? <p className="text-2xs text-muted-foreground">{error.hint}</p> : null}
        </div>
      )}
      {version === null && error === null && <p className="text-2xs text-subtle-foreground">Starting…</p>}
    </main>
  );
}
