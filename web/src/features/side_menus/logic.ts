// What the sidebar's menus hold: the entries of a project's, a folder's and
// a conversation's menu from what the page knows, each naming the action it
// runs.

export interface Entry {
  label: string;
  act: string;
  note?: string;
  heading?: string;
  disabled?: boolean;
  checked?: boolean;
}

export interface MoveEntry {
  label: string;
  note?: string;
  disabled: boolean;
}

export interface HostFacts {
  alias: string;
  label: string;
}

const moveEntry = (m: MoveEntry | null): Entry[] =>
  m ? [{ label: m.label, act: "move", disabled: m.disabled, ...(m.note ? { note: m.note } : {}) }] : [];

const last = (p: string) => p.replace(/\/+$/, "").split("/").pop() || p;

export function projectEntries(o: {
  name: string;
  move: MoveEntry | null;
  hosts: readonly HostFacts[];
  mode: "hybrid" | "replace" | null; // the project's choice
  offer: { replace: boolean; why: string } | null;
  worktrees: readonly string[] | null; // main work tree first
  fileManager?: string | null; // the project is on this computer: its file manager's name
}): Entry[] {
  const out: Entry[] = [{ label: "Project settings…", act: "settings" }];
  if (o.fileManager) out.push({ label: `Show in ${o.fileManager}`, act: "show" });
  out.push(...moveEntry(o.move));
  for (const h of o.hosts) {
    out.push({ label: `Clone onto ${h.label}…`, act: `clone:${h.alias}` });
    out.push({ label: `Folder on ${h.label}…`, act: `folder:${h.alias}` });
  }
  const replaceOk = o.offer?.replace !== false;
  // Unset, Replace is what a session gets when it can.
  const current = o.mode ?? (replaceOk ? "replace" : "hybrid");
  out.push({ heading: "Ondrel", label: "Hybrid", act: "mode:hybrid", checked: current === "hybrid" });
  out.push({
    label: "Replace",
    act: "mode:replace",
    checked: current === "replace" && replaceOk,
    ...(replaceOk ? {} : { disabled: true, note: o.offer?.why ?? "" }),
  });
  if (o.worktrees?.length) {
    const [main, ...rest] = o.worktrees;
    out.push({ heading: `Worktrees of ${o.name}`, label: "Main checkout", note: main!, act: `wt:${main}` });
    for (const p of rest) out.push({ label: last(p), note: p, act: `wt:${p}` });
  }
  return out;
}

export function folderEntries(o: { move: MoveEntry | null }): Entry[] {
  return [{ label: "Rename", act: "rename" }, ...moveEntry(o.move)];
}

// What a host session's menu shows of the host's last probe.
export interface HostProbeFacts {
  ready?: boolean;
  ms?: number;
  cpus?: number | null;
  mem_available?: number | null;
}

// "Connected" or "Not ready", with the probe's time, cores and free memory.
export function hostProbeEntry(p: HostProbeFacts): Entry {
  const facts = [
    typeof p.ms === "number" ? `${p.ms} ms` : "",
    typeof p.cpus === "number" ? `${p.cpus} cores` : "",
    typeof p.mem_available === "number" ? `${Math.round(p.mem_available / 1024 ** 3)} GB free` : "",
  ].filter(Boolean);
  return {
    label: p.ready ? "Connected" : "Not ready",
    act: "host-info",
    disabled: true,
    ...(facts.length ? { note: facts.join(" · ") } : {}),
  };
}

export function conversationEntries(o: {
  move: MoveEntry | null;
  transcript: boolean; // an agent conversation id is known
  replay?: boolean; // the session has an activity record to replay
  park?: boolean; // its program runs and may be set aside
  host: HostFacts | null;
  hostReady: boolean;
  hostProbe?: HostProbeFacts | null;
  folders: readonly { id: string; name: string }[];
  filedIn: string | null;
  fileManager?: string | null; // the folder is on this computer: its file manager's name
}): Entry[] {
  const out: Entry[] = [...moveEntry(o.move)];
  if (o.fileManager) out.push({ label: `Show folder in ${o.fileManager}`, act: "show" });
  if (o.transcript) out.push({ label: "Reveal conversation file", act: "reveal" });
  if (o.replay) out.push({ label: "Replay…", act: "replay" });
  if (o.park) out.push({ label: "Park", act: "park" });
  if (o.host) {
    if (o.hostProbe) out.push(hostProbeEntry(o.hostProbe));
    out.push({ label: "Check again", note: o.host.label, act: "host-check" });
    out.push({ label: o.hostReady ? "SSH setup…" : "Fix SSH setup…", note: o.host.label, act: "ssh" });
  }
  const folders: Entry[] = o.folders.map((f) => ({ label: f.name, act: `file:${f.id}`, checked: f.id === o.filedIn }));
  folders.push({ label: "New folder", act: "file-new" });
  if (o.filedIn) folders.push({ label: "Out of folder", act: "file-out" });
  folders[0]!.heading = "Move to folder";
  return [...out, ...folders];
}

// A folder typed for a host: "~/…" and "/…" as typed, anything else inside
// the home folder there.
export function hostFolder(typed: string): string {
  return typed.startsWith("~/") || typed.startsWith("/") ? typed : `~/${typed}`;
}

// A failed clone: the lead with the error as the host answered it.
export function cloneFailure(raw: string): string {
  const reason = raw.trim();
  return reason ? `The repository was not cloned. ${reason}` : "The repository was not cloned.";
}
