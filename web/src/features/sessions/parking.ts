// Parking resting sessions: about once a minute, also while the window is
// hidden, the agent sessions that have rested past the chosen time and
// whose programs run nothing are set aside. A parked session keeps its
// place and conversation and starts again when it is opened.
import { nav } from "../../app/frame";
import { scheduler, ws } from "../../app/state";
import { stores } from "../../core/stores";
import { hasBridge } from "../../core/ipc";
import { card, select, settingRow } from "../../ui/components";
import { addAgentsTabCard } from "../access/access_state";
import { currentPane } from "../agent_pane/view";
import { agentStop } from "../agent_view/commands";
import { agentView } from "../agent_view/view";
import { currentTerminal, parkTerminal, splitHalves, terminalState } from "../terminals/view";
import * as commands from "./commands";
import { restingSessions, type RestingFacts } from "./logic";
import { records } from "./records";
import { peekView } from "./session_state";

const EVERY_MS = 60_000;

// The sessions that may be parked: the person's and the agents' sessions,
// and the Orchestrator's but for the one of her first conversation, which
// keeps running.
function parkable(): Array<{ id: string; shell: boolean; host?: string }> {
  const hers = ws.state.sessions
    .filter((s) => s.queen === true && typeof s.id === "string" && typeof s.conv === "string" && s.conv !== "" && s.conv !== "cloud")
    .map((s) => ({ id: s.id as string, shell: false, host: typeof s.host === "string" && s.host ? s.host : undefined }));
  return [...records().map((r) => ({ id: r.id, shell: r.kind === "shell", host: r.host })), ...hers];
}

function facts(): RestingFacts[] {
  const onScreen = nav.view === "session" ? new Set([currentTerminal(), currentPane(), ...splitHalves()]) : new Set<string | null>();
  return parkable().map((r) => {
    const agent = agentView(r.id);
    return {
      id: r.id,
      agent: !r.shell,
      running: terminalState(r.id) === "running",
      shown: onScreen.has(r.id),
      state: agent?.state ?? null,
      since: agent?.since ?? 0,
      background: agent?.background ?? false,
      subagents: agent?.subagents ?? 0,
      companion: peekView(r.id)?.shellView ?? null,
    };
  });
}

// Whether a session's menu offers to park it: an agent session whose
// terminal runs.
export function canPark(id: string): boolean {
  const r = parkable().find((x) => x.id === id);
  return !!r && !r.shell && terminalState(id) === "running";
}

// Sets a session aside: its program ends (on a host it is only let go of)
// and it starts again when it is opened.
export function parkSession(id: string): void {
  const host = parkable().find((r) => r.id === id)?.host;
  void parkTerminal(id, !!host);
  void agentStop(id).catch(() => undefined);
}

// One round: the resting sessions are asked about, and those the core
// finds quiet and that still rest are parked.
export async function parkResting(now = Date.now()): Promise<string[]> {
  const minutes = stores.suspendMin();
  const candidates = restingSessions(facts(), minutes, now);
  if (!candidates.length) return [];
  const quiet = await commands.quietSessions(candidates.map((c) => ({ id: c.id, companion: c.companion }))).catch(() => []);
  const still = new Set(restingSessions(facts(), minutes, Date.now()).map((c) => c.id));
  const parked: string[] = [];
  for (const id of new Set(quiet)) {
    if (!still.has(id)) continue;
    parked.push(id);
    parkSession(id);
  }
  return parked;
}

const CHOICES = [
  { value: "0", label: "Never" },
  { value: "15", label: "15 minutes" },
  { value: "30", label: "30 minutes" },
  { value: "60", label: "1 hour" },
  { value: "120", label: "2 hours" },
  { value: "240", label: "4 hours" },
];

function restingCard(): string {
  const row = settingRow({
    id: "set-park-row",
    title: "Stop resting sessions after",
    sub: "A session nobody looks at stops its process after resting this long. It stays in the sidebar with its conversation and resumes when you open or message it.",
    control: select({
      id: "set-park-after",
      label: "Stop resting sessions after",
      value: String(stores.suspendMin()),
      size: "sm",
      options: CHOICES,
    }),
  });
  return card({ id: "set-park", title: "Resting sessions", body: `<div class="ui-setrows">${row}</div>` });
}

export function installParking(): void {
  addAgentsTabCard(restingCard);
  document.addEventListener("ui-change", (ev) => {
    if (!(ev.target as Element).closest?.("#set-park-after")) return;
    const value = String((ev as CustomEvent<string>).detail ?? "");
    if (CHOICES.some((c) => c.value === value)) stores.set("cloud.lazy.suspendMin", value);
  });
  if (hasBridge()) scheduler.every("park-resting", EVERY_MS, () => parkResting(), { first: EVERY_MS, hidden: "run" });
}
