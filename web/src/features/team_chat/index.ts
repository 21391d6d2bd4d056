// Team chat: channels, direct messages and mentions through the companion
// daemon's chat routes.
import { installTeamChatView } from "./view";

export function install(): void {
  installTeamChatView();
}
