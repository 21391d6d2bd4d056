// "Open in <agent>": a conversation driven here goes on in the agent
// program's own terminal interface, in the session's Shell view.
import { badge, button } from "../../ui/components";
import { toast } from "../../ui/toast";
import { currentPane, notePane, paneState, setPaneHeadExtra, showAgentPane } from "../agent_pane/view";
import { agentStop } from "../agent_view/commands";
import { typeInto } from "../terminals/view";
import * as commands from "./commands";
import { profileWarning, type ProfileInfo, type SessionRecord } from "./logic";
import { findRecord, profiles } from "./records";
import { SHELL_NOT_STARTED, shellViewOf } from "./runs";

export const WAIT_FIRST = "Wait until the agent is ready, or stop the turn first.";

// The agent and its conversation id, when the session is an ACP one whose
// agent can resume a conversation in its own terminal interface and the
// agent has named its conversation in this page.
export function tuiTarget(
  r: SessionRecord | null,
  list: readonly ProfileInfo[],
  sid: string | null,
): { profile: ProfileInfo; conv: string } | null {
  if (!r?.acp) return null;
  const profile = list.find((p) => p.id === r.agent);
  const conv = sid ?? "";
  if (!profile || !profile.launch.tui_resume.length || !conv) return null;
  return { profile, conv };
}

function headButton(id: string): string {
  const r = findRecord(id);
  // An agent that runs its tools without asking says so in the head.
  const profile = r?.acp ? profiles.find((p) => p.id === r.agent) : undefined;
  const warn = profile ? profileWarning(profile) : null;
  const badgeHtml = warn ? badge({ label: warn.label, tone: "warn", title: warn.title }) : "";
  const t = tuiTarget(r, profiles, paneState(id)?.sid ?? null);
  return (
    badgeHtml + (t ? button({ id: "pane-tui", label: `Open in ${t.profile.name}`, size: "sm", variant: "quiet", icon: "terminal" }) : "")
  );
}

export async function openInTui(id: string): Promise<void> {
  const r = findRecord(id);
  const t = tuiTarget(r, profiles, paneState(id)?.sid ?? null);
  if (!r || !t) return;
  if (paneState(id)?.working) return toast(WAIT_FIRST);
  const line = await commands.agentTuiLine(t.profile.id, t.conv).catch(() => null);
  if (!line) return;
  // The Shell view is had first: without it the agent is left running here.
  const shell = await shellViewOf(r);
  if (!shell) return toast(SHELL_NOT_STARTED, { error: true });
  await agentStop(id).catch(() => undefined);
  notePane(id, `Continues in ${t.profile.name} in the Shell. Restart the session to bring it back here.`);
  showAgentPane(null);
  await typeInto(shell, `${line}\r`).catch(() => undefined);
}

export function installTuiButton(): void {
  setPaneHeadExtra(headButton);
  document.addEventListener("click", (ev) => {
    const id = currentPane();
    if (id && (ev.target as Element).closest?.("#pane-tui")) void openInTui(id);
  });
}
