// Events pushed by the core, handed to every handler registered for them.
// The frame and the features add their handlers with `onEvent`; the boot
// decides when each event starts being listened to.
import { listen } from "./ipc";

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Handler[]>();

export function onEvent(event: string, h: Handler): void {
  const list = handlers.get(event) ?? [];
  list.push(h);
  handlers.set(event, list);
}

function deliver(event: string, payload: unknown): void {
  for (const h of handlers.get(event) ?? []) {
    try {
      h(payload);
    } catch (e) {
      console.error(`The ${event} handler failed.`, e);
    }
  }
}

// Boot listeners are registered one after another, each awaited, so that no
// event of a kind is missed once the next step runs.
export async function listenAll(events: readonly string[]): Promise<void> {
  for (const ev of events) await listen(ev, (p) => deliver(ev, p));
}

// Registered without waiting; a refusal leaves the event unheard.
export function listenEach(events: readonly string[]): void {
  for (const ev of events) listen(ev, (p) => deliver(ev, p)).catch(() => undefined);
}
