// The page's side of the bridge to the core: commands by name with a JSON
// object of named arguments, and events pushed by the core.
import type { Commands } from "./commands.gen";
import { isMissingCommand } from "./errors";
import type { Events } from "./events.gen";

export type Unlisten = () => void;

// One answer of a byte stream from the core: the bytes, and whether they
// are the last.
export type StreamOp = "open" | "open-gathered" | "close" | "gather";

export interface StreamAnswer {
  bytes: Uint8Array;
  end: boolean;
}

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  stream?(name: string, op?: StreamOp): Promise<StreamAnswer>;
}

export function bridge(): Bridge | null {
  return (window as unknown as { __ondrel_ipc?: Bridge }).__ondrel_ipc ?? null;
}

export function hasBridge(): boolean {
  return bridge() !== null;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error("The application bridge is not available in this page."));
  return b.invoke(cmd, args) as Promise<T>;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];

// A command of the core by the contract its registration declares
// (commands.gen.ts): a key or a type the core does not take does not
// compile. An answer the core does not declare is what the caller's wrapper
// says it is (T, taken from where the answer goes); a declared one is the
// declared type. Arguments that may all be left out may be left out.
export function command<K extends CommandName, T = unknown>(
  cmd: K,
  ...args: Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]
): Promise<unknown extends AnswerOf<K> ? T : AnswerOf<K>> {
  return invoke(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

// The path an open dialog for one file or folder answers: it gives a list
// only when asked for several.
export function onePath(chosen: string | string[] | null): string | null {
  return typeof chosen === "string" ? chosen : null;
}

// A command whose declared answer the page reads as a finer type: the parts
// the core passes on without describing them (`unknown`: an outside
// program's JSON) as the page reads them. The finer type must fit the
// declared one, so a change of the core's answer fails to compile here too.
export function commandFiner<K extends CommandName, T extends AnswerOf<K>>(
  cmd: K,
  ...args: Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]
): Promise<NoInfer<T>> {
  return invoke(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

// A command that this build may not have yet: its absence gives `none`.
export async function invokeOptional<T>(cmd: string, args: Record<string, unknown> = {}): Promise<{ value: T } | null> {
  try {
    return { value: await invoke<T>(cmd, args) };
  } catch (e) {
    if (isMissingCommand(e)) {
      console.info(`${cmd} is not available in this build.`);
      return null;
    }
    throw e;
  }
}

// The events of the core with their payload's type, as its event table
// declares them (events.gen.ts): a name the core does not send does not
// compile, and a handler receives the declared payload.
export type EventName = keyof Events & string;
export type PayloadOf<K extends EventName> = Events[K];

export function listen<K extends EventName>(event: K, handler: (payload: Events[K]) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject(new Error("The application bridge is not available in this page."));
  return b.listen(event, handler as (payload: unknown) => void);
}

// Registered for the length of one operation; removed even when it fails.
export async function withListener<K extends EventName, R>(
  event: K,
  handler: (payload: Events[K]) => void,
  work: () => Promise<R>,
): Promise<R> {
  let off: Unlisten | null = null;
  try {
    off = await listen(event, handler);
  } catch {
    // The operation goes on without its progress lines.
  }
  try {
    return await work();
  } finally {
    off?.();
  }
}

// A byte stream from the core (a terminal's output): "open" before its
// output starts, no `op` to read what has gathered (waits for some),
// "close" to let it go; a stream opened with "open-gathered" is read with
// all others so opened, by "gather".
export function stream(name: string, op?: StreamOp): Promise<StreamAnswer> {
  const b = bridge();
  if (!b?.stream) return Promise.reject(new Error("Byte streams are not available in this page."));
  return b.stream(name, op);
}
