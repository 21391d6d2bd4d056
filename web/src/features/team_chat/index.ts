// Team chat: channels, direct messages and mentions through the companion
// daemon's chat routes. The badge keeps up from the start; the view loads
// when it first opens.
import { onDemand, registerViewOnOpen } from "../../app/registry";
import { onFeedChange } from "../bus/feed";
import { onStoreChange } from "../tasks/store";
import { updateBadge } from "./badge";

const view = onDemand(() => import("./view"));

export function install(): void {
  registerViewOnOpen("teamchat", async () => (await view.load()).mountTeamChat);
  onFeedChange(updateBadge);
  onStoreChange(updateBadge);
}
