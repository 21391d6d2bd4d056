// The task choice of the new-session form: "No task" or one of the open
// and proposed tasks of the folder's project. A session started with a task
// chosen starts on that task, with the goal as the person's note.
import { nav } from "../../app/frame";
import { esc } from "../../core/escape";
import { messageWithFiles } from "../chat_files/logic";
import { composerTakeover } from "../sessions/view";
import { bringFlow, sessionOfTask, startOnTask } from "./cards";
import { countsText, stateLabel, type MergedTask } from "./logic";
import { capsFresh, loadLocal, loading, merged, projectState, taskKey, type Project } from "./store";
import { projects } from "./view";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const CHOOSABLE = new Set(["open", "proposed"]);

let chosen: string | null = null;
let drawn = "";

function folderProject(): Project | null {
  const folder = (document.getElementById("compose-folder") as HTMLInputElement | null)?.value.trim().replace(/\/+$/, "") ?? "";
  return folder ? (projects().find((p) => p.root === folder) ?? null) : null;
}

// The list's title (or its note) and its tasks.
export function choiceList(p: Project): { title: string; tasks: MergedTask[] } {
  const m = merged(p);
  const state = projectState(p);
  if (!m) {
    if (loading(p) || state === "checking") return { title: "Loading tasks…", tasks: [] };
    return { title: "No tasks in this project.", tasks: [] };
  }
  if (!m.ok) return { title: "Tasks unknown — Ondrel could not list them.", tasks: [] };
  const tasks = m.tasks.filter((t) => CHOOSABLE.has(t.state));
  if (!tasks.length) return { title: "No open tasks in this project.", tasks };
  const cloud = tasks.filter((t) => t.kind === "cloud").length;
  const both = cloud > 0 && cloud < tasks.length;
  return { title: `Open tasks in ${p.name}${both ? ` · ${countsText(cloud, tasks.length - cloud)}` : ""}`, tasks };
}

function optionHtml(p: Project, t: MergedTask | null): string {
  const key = t ? taskKey(p.root, t.number) : "";
  const on = (chosen ?? "") === key;
  const body = t
    ? `<span class="tk-ch-t">${esc(str(t.title) || "(untitled)")}</span><span class="tk-ch-n">#${t.no}</span>` +
      `<span class="tk-ch-s">${esc(stateLabel(t.state) + (t.kind === "local" && t.number < 0 ? " · bring it into the vault to start it" : ""))}</span>` +
      `<span class="tk-chip is-kind">${t.kind === "local" ? "Local" : "Shared"}</span>` +
      (sessionOfTask(p, t.number, { running: true }) ? `<span class="tk-chip">running</span>` : "")
    : `<span class="tk-ch-t">No task</span><span class="tk-ch-s">the goal you write</span>`;
  return `<label class="tk-ch"><input type="radio" name="compose-task" value="${esc(key)}"${on ? " checked" : ""}>${body}</label>`;
}

export function drawComposeChoice(): void {
  const box = document.getElementById("compose-task");
  if (!box || nav.view !== "compose") return;
  const p = folderProject();
  if (!p) {
    chosen = null;
    box.hidden = true;
    drawn = "";
    return;
  }
  // The local list is read here within its own minute; the cloud state
  // comes with the project list's loads.
  void capsFresh().then(() => loadLocal(p, false));
  const list = choiceList(p);
  if (chosen && !list.tasks.some((t) => taskKey(p.root, t.number) === chosen)) chosen = null;
  const markup =
    `<fieldset class="tk-choice"><legend class="compose-l">${esc(list.title)}</legend>` +
    optionHtml(p, null) +
    list.tasks.map((t) => optionHtml(p, t)).join("") +
    `</fieldset>`;
  box.hidden = false;
  if (markup === drawn) return;
  drawn = markup;
  box.innerHTML = markup;
}

function onChoice(ev: Event): void {
  const input = ev.target as HTMLInputElement;
  if (input.name !== "compose-task") return;
  const p = folderProject();
  const t = p ? merged(p)?.tasks.find((x) => taskKey(p.root, x.number) === input.value) : undefined;
  if (p && t && t.kind === "local" && t.number < 0) {
    // A local task of a linked project goes into the vault first.
    chosen = null;
    drawn = "";
    drawComposeChoice();
    void bringFlow(p, t);
    return;
  }
  chosen = input.value || null;
}

// The session starts on the chosen task with the agent and role chosen in
// the form (a plain shell cannot work on a task: Claude Code does).
async function take(o: Parameters<NonNullable<(typeof composerTakeover)["take"]>>[0]): Promise<string | null> {
  const p = folderProject();
  if (!chosen || !p || p.root !== o.folder.replace(/\/+$/, "") || (o.host ?? null) !== (p.host ?? null)) return null;
  const n = Number(chosen.slice(p.root.length + 1));
  const id = crypto.randomUUID();
  // On a host the files go there first; when they do not, the session
  // starts on its task and the person's words wait with them in its box.
  let note = o.goal;
  let hold: ((name: string) => void) | null = null;
  let files: string[] = [];
  if (o.paths.length) {
    const there = o.filesThere ? await o.filesThere(id) : o.paths;
    if (Array.isArray(there)) {
      note = messageWithFiles(o.goal, there);
      files = there;
    } else {
      hold = there;
      note = "";
    }
  }
  const r = await startOnTask(p, n, { id, note, files, agent: o.agent, untilRunning: true, ...(o.role ? { role: o.role } : {}) });
  if (r.error) return `The session did not start: ${r.why ?? r.error}`;
  if (hold && r.id === id) hold(r.name ?? "");
  chosen = null;
  return "";
}

export function installComposeChoice(): void {
  composerTakeover.take = take;
  document.addEventListener("change", (ev) => {
    if ((ev.target as Element).closest?.("#compose-task")) onChoice(ev);
  });
  document.addEventListener("input", (ev) => {
    if ((ev.target as Element).id === "compose-folder") drawComposeChoice();
  });
}
