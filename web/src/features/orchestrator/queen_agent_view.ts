// Settings › Agents & models: the agent the Orchestrator runs on (and her
// model on Claude Code). And her
// head over her terminal or chat: her name and her usage.
import { persist, ws } from "../../app/state";
import { esc } from "../../core/escape";
import { card, select, settingRow } from "../../ui/components";
import { toast } from "../../ui/toast";
import { agentsAnswer } from "../access/agents-view";
import { queenModelRow } from "../access/models-view";
import { chosenAgent, queenAgentChoices, type QueenProfile } from "./queen_agent";

interface Source {
  profiles: () => Promise<QueenProfile[]>;
  redraw: () => void;
}

let source: Source | null = null;
let known: QueenProfile[] = [];

export function mountQueenAgentRow(s: Source): void {
  source = s;
  document.addEventListener("ui-change", (ev) => {
    if (!(ev.target as Element).closest?.("#set-queen-agent")) return;
    choose(String((ev as CustomEvent<string>).detail ?? ""));
  });
}

function choose(value: string): void {
  const current = chosenAgent(ws.state.queenAgent);
  const picked = chosenAgent(value);
  if (picked === current) return;
  ws.state.queenAgent = picked;
  persist();
  const name = queenAgentChoices(known, new Set([picked]), picked).find((c) => c.value === picked)?.label ?? picked;
  toast(`The Orchestrator starts on ${name} from its next start.`);
  redrawCard();
  source?.redraw();
}

function redrawCard(): void {
  const el = document.getElementById("ma-queen-agent");
  if (el) el.outerHTML = queenAgentCard();
}

// The card; the ACP agents join once the profiles and the agents list are in.
export function queenAgentCard(): string {
  if (!source) return "";
  if (!known.length)
    void source.profiles().then((p) => {
      if (!p.length || known.length) return;
      known = p;
      redrawCard();
    });
  const installed = new Set((agentsAnswer()?.agents ?? []).filter((a) => a.installed).map((a) => a.id));
  const current = chosenAgent(ws.state.queenAgent);
  const row = settingRow({
    id: "ma-queen-agent-row",
    title: "Agent",
    sub: "Her conversations start on this agent from their next start: Claude Code in a terminal, another agent in the chat.",
    control: select({
      id: "set-queen-agent",
      label: "The Orchestrator's agent",
      value: current,
      size: "sm",
      options: queenAgentChoices(known, installed, current),
    }),
  });
  return card({ id: "ma-queen-agent", title: "The Orchestrator", body: `<div class="ui-setrows">${row}${queenModelRow()}</div>` });
}

// Her name and usage line above her terminal or chat (none: hidden).
export function drawQueenHead(her: { name: string; usage: string } | null): void {
  let head = document.getElementById("queen-head");
  if (!head) {
    const anchor = document.getElementById("sess-head");
    if (!anchor) return;
    anchor.insertAdjacentHTML("afterend", `<div id="queen-head" class="sess-head queen-head" hidden></div>`);
    head = document.getElementById("queen-head")!;
  }
  head.hidden = !her;
  const html = her
    ? `<div class="sess-head-t"><span class="sess-name">${esc(her.name)}</span>${her.usage ? `<span class="sess-sub muted">${her.usage}</span>` : ""}</div>`
    : "";
  if (head.dataset.drawn !== html) {
    head.innerHTML = html;
    head.dataset.drawn = html;
  }
}
