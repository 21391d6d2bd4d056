// Why a folder on this computer takes no saves (host sync: it is a copy of
// a worktree that lives on a host), or null; another feature lends it at
// start, before the editor itself is loaded.
let refusal: (folder: string) => string | null = () => null;

export function setSaveRefusal(fn: (folder: string) => string | null): void {
  refusal = fn;
}

export function saveRefusal(folder: string): string | null {
  return refusal(folder);
}
