// Only the answer of the latest request is applied: each request takes a ticket, and an answer
// whose ticket is no longer the latest is dropped.
export function latestOnly() {
  let latest = 0;
  return {
    take: () => ++latest,
    isLatest: (ticket: number) => ticket === latest,
    // Unmounting: no answer still on its way may land.
    retire: () => {
      latest++;
    },
  };
}
