// Who works where, free of the page: the list kept from an answer, its
// signature, how a worker is named and marked, and which project it
// belongs to.

export interface Worker {
  worker_id: string;
  kind?: string | null;
  name?: string | null;
  display_name?: string | null;
  session_name?: string | null;
  role?: string | null;
  state?: string | null;
  address?: string | null;
  instance?: string | null;
  vault?: string | null;
  person?: string | null;
  machine?: string | null;
  working_on?: string | null;
  last_seen?: number | null;
}

// The workers of an answer: its list when "ok" is true and "workers" is a
// list, else none.
export function keptWorkers(answer: unknown): Worker[] {
  const a = answer as { ok?: unknown; workers?: unknown } | null;
  if (!a || a.ok !== true || !Array.isArray(a.workers)) return [];
  return a.workers.filter((w): w is Worker => !!w && typeof w === "object" && typeof (w as Worker).worker_id === "string");
}

// Redraws happen only when this changes: id, state, role, name, instance
// and the whole minutes since last seen of each worker.
export function presenceSignature(workers: readonly Worker[], now: number): string {
  return workers
    .map((w) => {
      const minutes = typeof w.last_seen === "number" ? Math.floor((now - w.last_seen) / 60_000) : "";
      return [w.worker_id, w.state ?? "", w.role ?? "", w.display_name ?? "", w.instance ?? "", minutes].join(":");
    })
    .join(",");
}

// The interface's own short machine name.
export function shortMachine(machine: string | null | undefined): string {
  const m = (machine ?? "").replace(/\s+/g, " ").trim().replace(/\.+$/, "");
  if (!m || m.includes(" ") || m.includes(":") || /^\d{1,3}(\.\d{1,3}){3}$/.test(m)) return m;
  const first = m.split(".")[0]!;
  return first || m;
}

// The person, else the roster's name (a worker joins the roster under its
// display name), else the id; then the machine.
export function workerName(w: Worker, rosterName: string | null | undefined = w.display_name): string {
  const person = (w.person ?? "").replace(/\s+/g, " ").trim();
  const base = person || rosterName?.trim() || w.worker_id;
  const machine = shortMachine(w.machine);
  return machine ? `${base} · ${machine}` : base;
}

export function workerMark(state: string | null | undefined): "Working" | "Idle" | "Held" {
  if (state === "active") return "Working";
  if (state === "held") return "Held";
  return "Idle";
}

// The vault a worker's address names: its last "/" part without a "#".
export function addressVault(address: string | null | undefined): string {
  const last = (address ?? "").split("/").pop() ?? "";
  return last.replace(/^#/, "");
}

// The workers of a shared project, by its vault: the address's last part is
// the vault. A project's status names its vault with its team ("team/app")
// while a team address ("#team/app") ends in the vault's own name, so that
// name, the vault's last part, counts too.
export function projectWorkers(workers: readonly Worker[], vault: string | null | undefined): Worker[] {
  if (!vault) return [];
  const short = vault.split("/").pop() ?? vault;
  return workers.filter((w) => {
    const v = addressVault(w.address);
    return v === vault || v === short;
  });
}

// "3 min", "2 h", "5 d" since last seen.
export function ageText(lastSeen: number | null | undefined, now: number): string {
  if (typeof lastSeen !== "number") return "";
  const minutes = Math.max(0, Math.round((now - lastSeen) / 60_000));
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 48) return `${hours} h ago`;
  return `${Math.round(hours / 24)} d ago`;
}

// The note beside a worker's name: its role's label, when it has both a
// display name and a role.
export function workerNote(w: Worker, roleLabel: (role: string) => string | null = () => null): string {
  if (!(w.display_name ?? "").trim() || !w.role) return "";
  return roleLabel(w.role) || w.role;
}

// The hover text of a row.
export function workerTitle(w: Worker, note = ""): string {
  const lines = [workerName(w)];
  if (w.working_on) lines.push(`working on ${w.working_on}`);
  if (note) lines.push(note);
  const where = [
    w.kind === "person" ? "person" : "agent",
    w.instance ? `on ${w.instance}` : "",
    w.vault ?? (w.address ?? "").replace(/^#/, ""),
  ]
    .filter(Boolean)
    .join(" · ");
  let text = lines.join(" · ") + "\n" + where + (w.instance ? ` · ${w.instance}` : "") + ` · ${workerMark(w.state)}`;
  if (w.address) text += `\n${w.address}`;
  if (typeof w.last_seen === "number") text += `\nLast seen ${new Date(w.last_seen).toLocaleString()}`;
  return text;
}

// The side bar's rows of workers on other computers: a shared project's
// workers under its name (a worker of several projects under each), the
// others with no project, the project order kept.
export function sideWorkers(
  workers: readonly Worker[],
  projects: ReadonlyArray<{ name: string; vault: string | null }>,
): Array<{ worker: Worker; project: string | null }> {
  const out: Array<{ worker: Worker; project: string | null }> = [];
  const placed = new Map<Worker, Set<string>>();
  for (const p of projects)
    for (const w of projectWorkers(workers, p.vault)) {
      const under = placed.get(w) ?? new Set<string>();
      // Two entries with the same name share one row of the side bar.
      if (under.has(p.name)) continue;
      under.add(p.name);
      placed.set(w, under);
      out.push({ worker: w, project: p.name });
    }
  for (const w of workers) if (!placed.has(w)) out.push({ worker: w, project: null });
  return out;
}

// The team's agents at work on other machines, for the Orchestrator's
// "Working" list: active and not a person; named by their display name,
// else their role's label, else "Agent", with the role's label beside a
// display name and the instance they run on.
export function workingAgents(
  workers: readonly Worker[],
  roleLabel: (role: string) => string | null,
): Array<{ id: string; name: string; role: string | null; machine: string | null }> {
  return workers
    .filter((w) => w.state === "active" && w.kind !== "person")
    .map((w) => {
      const label = w.role ? roleLabel(w.role) || w.role : null;
      const display = (w.display_name ?? "").trim();
      return {
        id: w.worker_id,
        name: display || label || "Agent",
        role: display && label ? label : null,
        machine: (w.instance ?? "").trim() || null,
      };
    });
}
