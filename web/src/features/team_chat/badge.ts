// What the Chat view needs before it first opens: the team's vault messages
// from the bus feed and the badge of open questions on the navigation's
// "Chat".
import { counts, requestRender } from "../../app/frame";
import { YOU, type Item } from "../bus/logic";
import { messageFeed, teamVaults } from "../bus/feed";
import { store } from "../tasks/store";
import { chatPage, needsYou, vaultChannels, type VaultChannel, type VaultMessage } from "./vault";

export function connected(): boolean {
  return chatPage(store.computer.status as Record<string, unknown> | null, 0) !== "connect";
}

export function vaults(): VaultChannel[] {
  return vaultChannels(teamVaults());
}

// The team's vault messages from the bus feed.
export function vaultMessages(): VaultMessage[] {
  return messageFeed()
    .filter((i: Item) => i.kind === "bus" && i.conv.startsWith("cloud:"))
    .map((i: Item) => ({
      id: i.id,
      conv: i.conv,
      from: i.from,
      own: i.from === YOU,
      category: i.category,
      text: i.text,
      t: i.t,
      machine: i.machine,
    }));
}

// The open questions badge the navigation's "Chat", whether or not this
// computer is connected now; one that waits shows the entry.
export function updateBadge(): void {
  const n = needsYou(vaultMessages(), vaults(), Date.now()).length;
  if (counts.teamUnread === n) return;
  counts.teamUnread = n;
  requestRender();
}
