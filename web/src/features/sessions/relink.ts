// Host sessions whose program ended here without a start failure while it
// may still run on the host (its terminal gave up reconnecting after many
// lost links): every minute the hosts are asked which of them still run,
// and those start again, attaching to what runs there.
import { scheduler } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { remoteLiveSessions } from "./commands";
import { onTerminalClosed, onTerminalEnded, startTerminal, terminalParked, terminalState } from "../terminals/view";
import { relinkRound, type RelinkPorts } from "./logic";
import { findRecord } from "./records";

export function installRelink(): void {
  if (!hasBridge()) return;
  const ended = new Set<string>();
  onTerminalEnded(
    (end) => {
      if (end.reason === null && findRecord(end.id)?.host) ended.add(end.id);
      else ended.delete(end.id);
    },
    (id) => ended.delete(id),
  );
  onTerminalClosed((id) => ended.delete(id));
  const ports: RelinkPorts = {
    hostOf: (id) => findRecord(id)?.host,
    stillEnded: (id) => terminalState(id) === "ended" && !terminalParked(id),
    live: remoteLiveSessions,
    start: startTerminal,
  };
  scheduler.every("relink", 60_000, () => relinkRound(ended, ports), { hidden: "run" });
}
