// The members row as the account card draws it: asked for when a connected
// team account's settings show, forgotten when the account changes.
import { onAccountChange, accountEpoch, cloudSite } from "../account_scope/scope";
import { membersList } from "./commands";
import { isPersonalPlan } from "./logic";
import { MembersRow, membersRows } from "./row";

let redraw: () => void = () => undefined;
const row = new MembersRow({ list: membersList, now: () => Date.now(), epoch: accountEpoch, changed: () => redraw() });

onAccountChange(() => {
  row.forget();
  redraw();
});

// `status` is a connected account's status; `open` the card's data
// attribute for opening a page in the browser.
export function accountMembersRows(status: { plan?: unknown; web_url?: unknown }, draw: () => void, open: string): string {
  redraw = draw;
  const plan = typeof status.plan === "string" ? status.plan : null;
  if (!isPersonalPlan(plan)) void row.refresh(false);
  return membersRows(row.answer, plan, cloudSite(status), open);
}
