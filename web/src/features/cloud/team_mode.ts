// The side bar's team section follows the account: shown for a team
// account this computer is connected to. The mode is set when a status of
// this computer arrives; a sign-out or an account change seen anywhere on the
// page turns it off until the next status.
import { counts, teamChatHidden } from "../../app/frame";
import { store } from "../tasks/store";
import { teamMode, type Status } from "./logic";

let modeFrom: Status | null = null;
let modeShown = false;

const status = (): Status | null => (store.computer.status as Status | null) ?? null;

// Shows or hides the team heading and the Chat row as the mode says.
function showMode(): void {
  if (counts.teamConnected === modeShown) return;
  modeShown = counts.teamConnected;
  const heading = document.getElementById("team-h");
  if (heading) heading.hidden = teamChatHidden();
  const chat = document.querySelector<HTMLElement>('#team-list [data-view="teamchat"]');
  if (chat) chat.hidden = teamChatHidden();
}

// Follows the current status: a status not seen before sets the mode.
export function drawTeamMode(): void {
  const s = status();
  if (s !== modeFrom) {
    modeFrom = s;
    counts.teamConnected = teamMode(s, counts.teamConnected);
  }
  showMode();
}

// Off at once; the next status read sets the mode again.
export function teamModeOff(): void {
  modeFrom = status();
  counts.teamConnected = false;
  showMode();
}
