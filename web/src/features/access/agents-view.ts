// The "Installed agents" card: the agent programs on this computer with
// their versions, sign-in and Ondrel coverage, a sign-in button each, the
// agents that are missing and "Look again".
import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { withListener } from "../../core/ipc";
import { badge, button, card, settingRow, settingValue } from "../../ui/components";
import { toast } from "../../ui/toast";
import * as commands from "./commands";
import {
  agentsNote,
  bridgeStepText,
  INSTALL_PAGES,
  installSentence,
  REMOTE_ONLY,
  rowText,
  signInLabel,
  type AgentsAnswer,
} from "./agents-logic";
import { agentName, type AccessOverview } from "./logic";

const state = {
  answer: null as AgentsAnswer | null,
  loading: null as Promise<void> | null,
  // The bridge set-up that runs (one at a time), its step, and the errors
  // of failed ones.
  setup: null as { agent: string; step: string | null } | null,
  setupErrors: new Map<string, string>(),
};

const redraws = new Set<() => void>();
export function onAgentsChange(fn: () => void): void {
  redraws.add(fn);
}

export function agentsAnswer(): AgentsAnswer | null {
  return state.answer;
}

// The name an agent goes by: the one the agents answer gives, else the
// catalogue's.
export function agentDisplayName(id: string): string {
  return state.answer?.agents.find((a) => a.id === id)?.name || agentName(id);
}

// Loads the answer unless one is held (or forced); one call at a time.
export function loadAgents(force = false): Promise<void> {
  if (state.loading) return state.loading;
  if (state.answer && !force) return Promise.resolve();
  state.loading = commands
    .accessAgents()
    .then(
      (a) => void (state.answer = a),
      () => void (state.answer = { agents: [], provisional: true }),
    )
    .finally(() => {
      state.loading = null;
      redraw();
    });
  redraw();
  return state.loading;
}

function within(p: Promise<unknown>, ms: number): Promise<void> {
  return new Promise((done) => {
    const t = setTimeout(done, ms);
    void p.finally(() => {
      clearTimeout(t);
      done();
    });
  });
}

// A new ask for the list: one that is under way is let finish first, so the
// answer is never older than this call.
export function reloadAgents(): Promise<void> {
  return state.loading ? state.loading.then(() => loadAgents(true)) : loadAgents(true);
}

// "signed_out" when the agent is signed out here and no key of the app is
// mapped to it, by the held agent list (loaded first when none is held) and
// then once more after a forced reload; waits at most `waitMs` for each.
export async function agentSignedOut(
  agent: string,
  overview: () => AccessOverview | null,
  loadOverview: () => Promise<void>,
  waitMs = 4000,
): Promise<"signed_out" | null> {
  if (REMOTE_ONLY.has(agent)) return null;
  const signedOut = () => state.answer?.agents.find((a) => a.id === agent)?.sign_in?.state === "signed_out" && !overview()?.map[agent];
  await Promise.all([state.answer ? null : within(loadAgents(), waitMs), overview() ? null : within(loadOverview(), waitMs)]);
  if (!signedOut()) return null;
  await within(reloadAgents(), waitMs);
  return signedOut() ? "signed_out" : null;
}

function redraw(): void {
  for (const fn of redraws) fn();
}

// Installs the agent's ACP bridge, showing its steps, then looks again.
export async function setUpBridge(agent: string): Promise<void> {
  if (state.setup) return;
  state.setup = { agent, step: null };
  state.setupErrors.delete(agent);
  redraw();
  try {
    await withListener(
      "acp-bridge",
      (p) => {
        if (state.setup && p.agent === agent) {
          state.setup.step = p.step;
          redraw();
        }
      },
      () => commands.acpBridgeSetup(agent),
    );
  } catch (e) {
    // The set-up's sentences are written for the person (the step that
    // failed and what npm said); they are kept as they come.
    state.setupErrors.set(agent, rawErrorText(e));
  }
  // The set-up is over once the list that follows it is in: until then its
  // row keeps its step, and another press is still ignored.
  try {
    await loadAgents(true);
  } finally {
    state.setup = null;
    redraw();
  }
}

// What an agent whose bridge is missing shows: "Set up" when it can be set
// up here (busy while its set-up runs, off while another's runs) and the
// set-up's step, its last error, or the missing words.
export function bridgeRow(x: AgentsAnswer["agents"][number]): { text: string; canSetUp: boolean; running: boolean; blocked: boolean } {
  const running = state.setup?.agent === x.id;
  return {
    text: running ? bridgeStepText(state.setup!.step) : (state.setupErrors.get(x.id) ?? rowText(x, null)),
    canSetUp: x.acp_missing != null && x.acp_setup === "available",
    running,
    blocked: !!state.setup,
  };
}

export function openInstallPage(agent: string): void {
  const url = INSTALL_PAGES[agent];
  if (!url) return;
  commands.openPage(url).catch(() => toast("Could not open the page in the browser.", { error: true }));
}

export function agentsLoading(): boolean {
  return state.loading !== null;
}

// The card; `keyControls` gives an agent's provider selector and the rows
// that follow its own (the helper-session switch).
// The remote computers whose last check found an agent, by their labels;
// given by the sessions feature, which checks them.
let remoteHostsWith: (agent: string) => string[] = () => [];
export function setRemoteHostsWith(find: (agent: string) => string[]): void {
  remoteHostsWith = find;
}

// Where an agent that runs only on remote computers can run.
function remoteWhere(agent: string): string {
  const there = remoteHostsWith(agent);
  return there.length
    ? `Runs in a terminal on a remote computer only: ${there.join(", ")}.`
    : "Runs in a terminal on a remote computer only. No remote computer has it yet.";
}

export function agentsCard(o: AccessOverview | null, keyControls: (agent: string) => { control: string; after: string }): string {
  const a = state.answer;
  const rows: string[] = [];
  if (!a) {
    rows.push(
      settingRow({
        id: "ag-looking",
        title: "Looking for agents…",
        sub: "On the login PATH, with their versions.",
        control: settingValue({ text: "Looking…", dim: true }),
      }),
    );
  } else {
    const local = a.agents.filter((x) => x.installed && !REMOTE_ONLY.has(x.id));
    for (const x of local) {
      const keys = keyControls(x.id);
      const bridge = bridgeRow(x);
      const running = bridge.running;
      const canSetUp = bridge.canSetUp;
      const control =
        (x.version ? badge({ label: x.version }) : "") +
        keys.control +
        (canSetUp
          ? button({
              label: running ? "Setting up…" : "Set up",
              size: "sm",
              variant: "primary",
              loading: running,
              disabled: !!state.setup,
              data: { "ag-setup": x.id },
            })
          : "") +
        button({ label: signInLabel(x, o), size: "sm", data: { "ag-signin": x.id } });
      const text = x.acp_missing != null ? bridge.text : rowText(x, o);
      rows.push(
        settingRow({
          id: `ma-agent-${x.id}`,
          title: x.name,
          sub: `<span class="ag-bin">${esc(x.binary ?? "")}</span><span class="ag-text">${esc(text)}</span>`,
          subMarkup: true,
          control,
        }) + keys.after,
      );
    }
    const remote = a.agents.filter((x) => REMOTE_ONLY.has(x.id));
    for (const x of remote) rows.push(settingRow({ id: `ma-agent-${x.id}`, title: x.name, sub: remoteWhere(x.id) }));
    if (!local.length && !remote.length)
      rows.push(settingRow({ id: "ag-none", title: "No agents found", sub: "Install an agent, then look again." }));
    const missing = a.agents.filter((x) => !x.installed && !REMOTE_ONLY.has(x.id));
    const again = button({
      id: "ag-again",
      label: state.loading ? "Looking…" : "Look again",
      size: "sm",
      loading: !!state.loading,
      disabled: !!state.loading,
    });
    if (missing.length) {
      const names = missing
        .map((x) => {
          const name = esc(x.name || agentName(x.id));
          return INSTALL_PAGES[x.id] ? `<button type="button" class="ag-install" data-ag-install="${esc(x.id)}">${name}</button>` : name;
        })
        .join(", ");
      const sentence = installSentence(missing.map((x) => x.id));
      const tail = [sentence]
        .filter(Boolean)
        .map((t) => `<span class="ag-install-note">${esc(t)}</span>`)
        .join(" ");
      rows.push(
        settingRow({
          id: "ag-missing",
          title: "Not on this computer",
          sub: `<span>${names}.</span>${tail ? ` ${tail}` : ""}`,
          subMarkup: true,
          control: again,
        }),
      );
    } else rows.push(settingRow({ id: "ag-missing", title: "All known agents found", control: again }));
  }
  const note = `<p class="ui-card-note" id="ag-note">${esc(agentsNote(a?.provisional ?? false))}</p>`;
  return card({ id: "ma-agents", title: "Installed agents", body: `<div class="ui-setrows">${rows.join("")}</div>${note}` });
}
