// Agent sessions: the composer, the sidebar's session list and the session
// view's head.
import { onBoot, setStoredPlace } from "../../app/registry";
import { requestRender } from "../../app/frame";
import { scheduler } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { stores } from "../../core/stores";
import { recordClosedSession } from "../access/account-view";
import { setRemoteHostsWith } from "../access/agents-view";
import { setSessionRestart } from "../access/warning-view";
import { setStartedOutside } from "../attach";
import {
  agentView,
  onAgentChange,
  setAgentTraits,
  setMessageSender,
  setParkedCheck,
  terminalEnded,
  terminalStarting,
} from "../agent_view/view";
import { dropPane, setPaneAgentName } from "../agent_pane/view";
import { onTerminalEnded, terminalParked } from "../terminals/view";
import { setComposeIn } from "../project/view";
import { sessionLifecycle } from "./lifecycle_api";
import { busyAfter } from "./logic";
import { hostLabelOf, probes } from "./hosts";
import { installFrozenWatch } from "./frozen";
import { installSessionNotices } from "./notices";
import { installParking } from "./parking";
import { installRelink } from "./relink";
import { agentTraits, findRecord, profiles } from "./records";
import { peekView } from "./session_state";
import { showStoredPlace } from "./starts";
import { installTuiButton } from "./tui";
import { installAgentCommands } from "./agent_commands";
import { composeIn, loadClosedConversations, mountSessions, onSessionClosing, reattachKeptSessions } from "./view";

// The store's list of busy sessions, which start first after a restart.
function noteBusy(id: string, state: string | null): void {
  const busy = stores.lazyBusy();
  const next = busyAfter(busy, id, state);
  if (next !== busy) stores.setLazyBusy(next);
}

export function install(): void {
  // The Installed agents card says which remote computers have an agent.
  setRemoteHostsWith((agent) =>
    [...probes.values()].filter((p) => p.reachable && (p.agents ?? []).includes(agent)).map((p) => hostLabelOf(p.alias)),
  );
  setComposeIn(composeIn);
  // "Route via Ondrel" starts the session again the way it runs.
  setSessionRestart((id) => sessionLifecycle.restart(id));
  // The token ledger records each closed session.
  onSessionClosing(recordClosedSession);
  onSessionClosing((rec) => typeof rec.id === "string" && noteBusy(rec.id, null));
  // A closed session's conversation pane goes, with the results and views
  // its tools left.
  onSessionClosing((rec) => typeof rec.id === "string" && dropPane(rec.id));
  onAgentChange((id) => noteBusy(id, agentView(id)?.state ?? null));
  onTerminalEnded((end) => terminalEnded(end.id, end.sentence || null), terminalStarting);
  setParkedCheck(terminalParked);
  setAgentTraits(agentTraits);
  // A conversation pane names its agent as the agent table does.
  setPaneAgentName((agent) => profiles.find((p) => p.id === agent)?.name ?? null);
  // A session waiting at its usage limit is told to continue the way the
  // person's messages reach it.
  setMessageSender((id, text) => sessionLifecycle.sendMessage(id, text));
  // An agent the person ran in a shell session keeps its own setup.
  setStartedOutside((id) => findRecord(id)?.kind === "shell" && peekView(id)?.seenAgent !== undefined);
  mountSessions();
  installParking();
  installRelink();
  installFrozenWatch();
  installTuiButton();
  installAgentCommands();
  installSessionNotices();
  onBoot("restore", () => requestRender());
  setStoredPlace(showStoredPlace);
  onBoot("sessions", () => void reattachKeptSessions());
  onBoot("sessions", () => void loadClosedConversations());
  // A closed session's conversation joins the list once its program has
  // ended (the read right after the close can still find it running), as do
  // conversations ended elsewhere.
  onBoot("jobs", () => {
    if (hasBridge()) scheduler.every("recent", 30_000, loadClosedConversations, { hidden: "pause" });
  });
}
