// Waits until `ok` holds, looking every few milliseconds. There is no limit
// of its own: the test's time limit ends a wait for a state that never comes.
export async function until(ok: () => boolean, every = 5): Promise<void> {
  while (!ok()) await new Promise((r) => setTimeout(r, every));
}
