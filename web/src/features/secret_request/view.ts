// The secret card: one request at a time, the person picks how long and
// from where, then allows or denies; notices for requests that ended
// unanswered, values served from a project's kept source and 1Password's
// notes; the check of who is calling.
import { ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { esc } from "../../core/escape";
import { onEvent } from "../../core/events";
import type { PayloadOf } from "../../core/ipc";
import { segmented, input } from "../../ui/components";
import { fitArea } from "../../ui/fit";
import { notice } from "../../ui/notices";
import { ask, showToast, type DialogAction } from "../../ui/toast";
import { findRole } from "../orchestrator/tools";
import * as commands from "./commands";
import {
  type CheckDeps,
  type Choice,
  type SecretRequest,
  type SecretSources,
  type SessionFacts,
  NOT_OURS,
  agentProgram,
  allowEnabled,
  answerCheck,
  answerFor,
  denial,
  initialChoice,
  projectRootOf,
  readRequest,
  replacesKept,
  roleRefusal,
  ttlMinutes,
} from "./logic";

type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// ------------------------------------------------------------ the session table

function sessionRecords(): Obj[] {
  return ws.state.sessions as Obj[];
}

// A record's computer: none for this one ("local" names it too).
const hostOf = (v: unknown): string => (typeof v === "string" && v !== "local" ? v : "");

function factsOf(s: Obj): SessionFacts {
  const spawnedBy = str(s.spawnedBy) || undefined;
  const starter = spawnedBy ? sessionRecords().find((x) => str(x.id) === spawnedBy) : undefined;
  return {
    name: str(s.name) || str(s.id),
    cwd: str(s.cwd),
    ...(hostOf(s.host) ? { host: hostOf(s.host) } : {}),
    ...(str(s.agent) ? { agent: str(s.agent) } : {}),
    ...(s.kind === "shell" ? { shell: true } : {}),
    ...(s.queen === true ? { queen: true } : {}),
    ...(s.ward === true || starter?.queen === true ? { byQueen: true } : {}),
    ...(spawnedBy ? { spawnedBy, byAgent: true } : {}),
    ...(str(s.role) ? { role: str(s.role) } : {}),
  };
}

function sessionFacts(id: string): SessionFacts | undefined {
  const s = sessionRecords().find((x) => str(x.id) === id);
  return s ? factsOf(s) : undefined;
}

function projectOf(folder: string): string | undefined {
  return projectRootOf(folder, ws.state.projects as Obj[]);
}

// Callers of the cloud's tools: a known session whose role reaches them.
async function checkWorker(id: string): Promise<void> {
  const s = sessionFacts(id);
  if (!s) throw new Error(NOT_OURS);
  const roles = ((await commands.rolesLoad().catch(() => ({ roles: [] }))).roles ?? []).map((r) => ({
    id: str(r.id),
    name: str(r.name) || str(r.id),
    cloud: r.cloud === true,
  }));
  // Looked up as the Rovur's tools look a caller's role up: any case, old ids, names.
  const role = s.role ? findRole(roles, s.role) : null;
  if (role?.cloud !== true) throw new Error(roleRefusal(role?.name));
}

async function onCheck(p: PayloadOf<"secret-check">): Promise<void> {
  const call = { session: p.session, kind: p.kind, held: p.held };
  let result: unknown = null;
  let error: string | null = null;
  try {
    let refusal: Error | null = null;
    if (call.kind !== "queen") await checkWorker(call.session).catch((e: unknown) => (refusal = e as Error));
    const deps: CheckDeps = {
      session: sessionFacts,
      projectOf,
      checkWorker: () => {
        if (refusal) throw refusal;
      },
    };
    result = answerCheck(call, deps);
  } catch (e) {
    error = e instanceof Error ? e.message : String(e);
  }
  void commands.queenReply(p.id, result, error).catch(() => undefined);
}

// ------------------------------------------------------------ the card

const SCOPES = [
  { id: "once", label: "Once" },
  { id: "session", label: "This session" },
  { id: "project", label: "Always for this project" },
];

// A request with the asking session as the table had it when the request
// came: the session may close while the request waits its turn.
interface Queued {
  r: SecretRequest;
  asker: SessionFacts | undefined;
}

function callerName({ r, asker }: Queued): string {
  if (r.kind === "queen") return "Orchestrator";
  return r.label || asker?.name || "Session";
}

function agentName({ r, asker }: Queued): string {
  if (r.kind === "queen") return "Orchestrator";
  return agentProgram(asker);
}

function sourcePart(r: SecretRequest, c: Choice, src: SecretSources): string {
  const vault = src.vault;
  if (c.source === "op") {
    if (!src.op) return notice({ tone: "info", title: "1Password CLI not installed", body: src.setup.join("\n\n") });
    return (
      `<label class="secret-field"><span class="secret-label">1Password reference</span>` +
      input({ id: "secret-ref", mono: true, placeholder: "op://vault/item/field", short: "op://…", label: "1Password reference" }) +
      `<span class="secret-hint">Copy Secret Reference in 1Password; the app reads it with op.</span></label>`
    );
  }
  if (c.source === "keychain") {
    if (!src.keychain)
      return notice({
        tone: "info",
        title: `No ${vault}`,
        body: `This system has no ${vault} the app can use. Pick 1Password or paste the value once.`,
      });
    if (!src.items.length)
      return notice({
        tone: "info",
        title: `Nothing kept in the ${vault} for this project`,
        body: `Paste the value once and pick Always for this project: it is kept in the ${vault} for this project only, never in a file.`,
      });
    const options = src.items.map((i) => `<option value="${esc(i)}"${i === c.item ? " selected" : ""}>${esc(i)}</option>`).join("");
    return `<label class="secret-field"><span class="secret-label">${esc(vault)} item</span><select id="secret-item" class="ui-input">${options}</select></label>`;
  }
  const warn = replacesKept(r, c, src)
    ? notice({
        tone: "warn",
        title: `Replaces the kept ${r.name}`,
        body: `This project already keeps a value for ${r.name} in the ${vault}. Allow replaces it.`,
      })
    : "";
  const hint = c.scope === "project" ? `Kept in the ${vault} for this project only.` : "Used for this request only, never saved.";
  return (
    warn +
    `<label class="secret-field">` +
    input({ id: "secret-value", type: "password", mono: true, placeholder: "Paste the value", label: "Value" }) +
    `<span class="secret-hint">${esc(hint)}</span></label>`
  );
}

function cardBody(q: Queued, c: Choice, src: SecretSources): string {
  const { r } = q;
  const rows: Array<[string, string]> = [
    ["Session", callerName(q)],
    ["Agent", agentName(q)],
    ...(r.project ? ([["Project", r.project]] as Array<[string, string]>) : []),
    ["Agent says", `\u201C${r.purpose}\u201D`],
  ];
  const scopes = r.project ? SCOPES : SCOPES.slice(0, 2);
  return (
    `<dl class="secret-rows">${rows.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join("")}</dl>` +
    `<div class="secret-field"><span class="secret-label">Allow for</span>${segmented({ id: "secret-scope", label: "Allow for", items: scopes, active: c.scope })}</div>` +
    `<div class="secret-field"><span class="secret-label">Source</span>${segmented({
      id: "secret-source",
      label: "Source",
      items: [
        { id: "op", label: "1Password" },
        { id: "keychain", label: src.vault },
        { id: "paste", label: "Paste once" },
      ],
      active: c.source,
    })}</div>` +
    `<div id="secret-source-part">${sourcePart(r, c, src)}</div>`
  );
}

let openCard: { id: number; close: AbortController } | null = null;
const closed = new Set<number>();
const queue: Queued[] = [];
let running = false;

// Shows the card and resolves with the answer once it closes.
async function showCard(q: Queued, src: SecretSources): Promise<ReturnType<typeof answerFor>> {
  const { r } = q;
  const c = initialChoice(r, src);
  const allow: DialogAction = { id: "allow", label: "Allow", primary: true, disabled: !allowEnabled(c, src) };
  const ctl = new AbortController();
  openCard = { id: r.id, close: ctl };
  const lead =
    `${callerName(q)}${agentName(q) !== callerName(q) ? ` \u00B7 ${agentName(q)}` : ""} asks for ${r.name}. ` +
    `The value goes to the session as a file it can read once within ${ttlMinutes(src.ttl)} minutes. It never enters the chat, the transcript or the logs.`;
  const pending = ask({
    title: `Allow ${r.name}?`,
    lead,
    body: `<div class="secret-card" data-secret-id="${r.id}">${cardBody(q, c, src)}</div>`,
    actions: [{ id: "deny", label: "Deny", danger: true }, allow],
    cancel: "",
    compact: true,
    sheet: true,
    signal: ctl.signal,
  });
  const root = document.querySelector<HTMLElement>(`.secret-card[data-secret-id="${r.id}"]`);
  const dialog = root?.closest<HTMLElement>(".ui-dialog");
  const sync = () => {
    allow.disabled = !allowEnabled(c, src);
    const b = dialog?.querySelector<HTMLButtonElement>('[data-action="allow"]');
    if (b) b.disabled = allow.disabled;
  };
  const wireFields = () => {
    root?.querySelector<HTMLInputElement>("#secret-ref")?.addEventListener("input", (e) => {
      c.reference = (e.target as HTMLInputElement).value;
      sync();
    });
    root?.querySelector<HTMLInputElement>("#secret-value")?.addEventListener("input", (e) => {
      c.value = (e.target as HTMLInputElement).value;
      sync();
    });
    root?.querySelector<HTMLSelectElement>("#secret-item")?.addEventListener("change", (e) => {
      c.item = (e.target as HTMLSelectElement).value;
      sync();
    });
  };
  const rerender = () => {
    c.value = "";
    c.reference = "";
    const part = root?.querySelector<HTMLElement>("#secret-source-part");
    if (part) {
      part.innerHTML = sourcePart(r, c, src);
      fitArea(part);
    }
    wireFields();
    sync();
  };
  const pick = (group: string, id: string) => {
    const seg = root?.querySelector<HTMLElement>(`#${group}`);
    for (const b of seg?.querySelectorAll<HTMLElement>("[data-id]") ?? []) {
      const on = b.dataset.id === id;
      b.classList.toggle("is-on", on);
      b.setAttribute("aria-checked", String(on));
      b.tabIndex = on ? 0 : -1;
    }
  };
  root?.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLElement>(".ui-seg-i");
    const group = b?.closest<HTMLElement>(".ui-seg")?.id;
    const id = b?.dataset.id;
    if (!b || !group || !id) return;
    ev.stopPropagation();
    pick(group, id);
    if (group === "secret-scope") {
      const was = c.scope;
      c.scope = id as Choice["scope"];
      if (c.source === "paste" && was !== c.scope) rerender();
    } else if (group === "secret-source" && id !== c.source) {
      c.source = id as Choice["source"];
      rerender();
    }
    sync();
  });
  if (root) fitArea(root);
  wireFields();
  sync();
  const pressed = await pending;
  openCard = null;
  const answer = closed.has(r.id) ? denial(c.scope) : answerFor(r, c, src, pressed === "allow");
  c.value = "";
  return answer;
}

async function handle(q: Queued): Promise<void> {
  const { r } = q;
  if (closed.has(r.id)) return;
  let src: SecretSources;
  try {
    src = await commands.secretSources(r.project, r.name);
  } catch (e) {
    void commands.secretAnswer(r.id, denial(r.scope)).catch(() => undefined);
    showToast(errorSentence(`The request for ${r.name} failed`, e, { keepGeneric: true }), undefined, { error: true });
    return;
  }
  // A request that ended while its sources were read gets no card: the
  // person was told it ended, and whatever they chose would go nowhere.
  if (closed.has(r.id)) return;
  const answer = await showCard(q, src);
  if (closed.has(r.id)) return;
  try {
    await commands.secretAnswer(r.id, answer);
  } catch (e) {
    showToast(errorSentence("The answer did not reach the session", e, { keepGeneric: true }), undefined, { error: true });
  } finally {
    answer.value = "";
  }
}

async function drain(): Promise<void> {
  if (running) return;
  running = true;
  try {
    for (let q = queue.shift(); q; q = queue.shift()) await handle(q);
  } finally {
    running = false;
  }
}

export function installSecretRequests(): void {
  onEvent("secret-check", (p) => void onCheck(p));
  onEvent("secret-request", (p) => {
    const r = readRequest(p);
    if (!r) return;
    queue.push({ r, asker: sessionFacts(r.session) });
    void drain();
  });
  onEvent("secret-request-closed", (o) => {
    closed.add(o.id);
    if (openCard?.id === o.id) openCard.close.abort();
    showToast(`The request for ${o.name} ended: no answer within 10 minutes. Nothing was sent.`);
  });
  onEvent("secret-served", ({ name, project, label }) => {
    showToast(`${name} went to ${label}, kept for this project`, {
      label: "Forget",
      run: () =>
        void commands
          .secretForget(project, name)
          .then(() => showToast(`${name} is no longer kept for this project`))
          .catch(() => undefined),
    });
  });
  // Shown in their own words ("1Password: …"), whatever they mention.
  onEvent("secret-note", (p) => showToast(p.text, undefined, { error: true }));
  onEvent("pty-exit", ({ id }) => {
    if (id) void commands.secretSessionEnded(id).catch(() => undefined);
  });
}
