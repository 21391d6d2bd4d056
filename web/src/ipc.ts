// The page's side of the bridge to the core: commands by name with a JSON
// object of named arguments, and events pushed by the core.
export type Unlisten = () => void;

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

function bridge(): Bridge {
  const b = (window as unknown as { __ondrel_ipc?: Bridge }).__ondrel_ipc;
  if (!b) throw new Error("The application bridge is not available in this page.");
  return b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return bridge().listen(event, handler as (payload: unknown) => void);
}
