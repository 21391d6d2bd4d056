// Events pushed by the core, handed to every handler registered for them.
// The frame and the features add their handlers with `onEvent`; the boot
// decides when each event starts being listened to. A handler receives the
// payload the core's event table declares (events.gen.ts).
import { listen, type EventName, type PayloadOf } from "./ipc";

type Handler = (payload: never) => void;
const handlers = new Map<string, Handler[]>();

export function onEvent<K extends EventName>(event: K, h: (payload: PayloadOf<K>) => void): void {
  const list = handlers.get(event) ?? [];
  list.push(h as Handler);
  handlers.set(event, list);
}

// A handler that throws is logged; the others still run.
function run(event: EventName, h: Handler, payload: unknown): void {
  try {
    (h as (payload: unknown) => void)(payload);
  } catch (e) {
    console.error(`The ${event} handler failed.`, e);
  }
}

function deliver(event: EventName, payload: unknown): void {
  for (const h of handlers.get(event) ?? []) run(event, h, payload);
}

// Boot listeners are registered one after another, each awaited, so that no
// event of a kind is missed once the next step runs.
export async function listenAll(events: readonly EventName[]): Promise<void> {
  for (const ev of events) await listen(ev, (p) => deliver(ev, p));
}

// Registered without waiting; a refusal leaves the event unheard.
export function listenEach(events: readonly EventName[]): void {
  for (const ev of events) listen(ev, (p) => deliver(ev, p)).catch(() => undefined);
}

// One handler with a registration of its own, made at once (at module load,
// before the boot registers the same event for the other handlers); a
// refusal leaves it unheard.
export function listenNow<K extends EventName>(event: K, h: (payload: PayloadOf<K>) => void): void {
  listen(event, (p) => run(event, h as Handler, p)).catch(() => undefined);
}
