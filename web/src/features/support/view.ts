// Settings › Help & privacy › "For agents": copying the guide for agents,
// and the guide's dialog (also opened from the Help menu).
import "./view.css";

import { navigate } from "../../app/frame";
import { errorSentence } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, card, settingRow } from "../../ui/components";
import { ask, showToast, toast } from "../../ui/toast";
import * as commands from "./commands";
import { guideMarkup, tildePath } from "./logic";

// "Getting started": the same first steps the Help menu's entry opens.
export function startSection(): string {
  return card({
    id: "help-start",
    title: "Getting started",
    body: settingRow({
      title: "Get started",
      sub: "Pick an agent, sign it in and start your first session, step by step.",
      control: button({ id: "help-start-open", label: "Open", size: "sm" }),
    }),
  });
}

export function agentsSection(): string {
  return card({
    id: "help-agents",
    title: "For agents",
    body: settingRow({
      title: "Help for agents",
      sub: "For AI agents such as Claude Code: paste this guide into an agent's chat and it learns how to work this app, which tools it may use and what the settings do. You don't need it yourself.",
      control:
        button({ id: "help-agents-copy", label: "Copy guide", size: "sm" }) +
        button({ id: "help-agents-open", label: "Open guide", size: "sm" }),
    }),
  });
}

async function copyGuide(): Promise<void> {
  try {
    const help = await commands.agentHelp();
    await navigator.clipboard.writeText(help.text);
    showToast("Guide for agents copied");
  } catch (e) {
    toast(errorSentence(`Could not copy the guide`, e), { error: true });
  }
}

export async function openGuide(): Promise<void> {
  let help;
  try {
    help = await commands.agentHelp();
  } catch (e) {
    toast(errorSentence(`Could not read the guide`, e), { error: true });
    return;
  }
  const shown = help.path ? tildePath(help.path) : null;
  const body =
    `<div class="help-guide">` +
    `<p class="help-guide-sub">${esc(shown ?? `Version ${help.version}`)}</p>` +
    (shown ? `<p class="help-guide-sub muted">${esc(`Version ${help.version} · ${shown}`)}</p>` : "") +
    `<div class="help-guide-cmd"><code id="help-agents-cmd">${esc(help.command)}</code>${button({ id: "help-agents-cmd-copy", label: "Copy command", size: "sm", variant: "quiet" })}</div>` +
    `<div class="help-guide-md">${guideMarkup(help.text)}</div></div>`;
  const text = help.text;
  const command = help.command;
  const onCommand = (ev: MouseEvent) => {
    if (!(ev.target as Element).closest("#help-agents-cmd-copy")) return;
    // A refused copy says nothing.
    void navigator.clipboard.writeText(command).then(
      () => showToast("Command copied"),
      () => undefined,
    );
  };
  document.addEventListener("click", onCommand);
  try {
    await ask({
      title: "Help for agents",
      body,
      sheet: true,
      close: true,
      cancel: "",
      actions: [{ id: "copy", label: "Copy guide" }],
      check: (id) => {
        if (id !== "copy") return true;
        void navigator.clipboard.writeText(text).then(
          () => showToast("Guide for agents copied"),
          (e) => toast(errorSentence(`Could not copy the guide`, e), { error: true }),
        );
        return false;
      },
    });
  } finally {
    document.removeEventListener("click", onCommand);
  }
}

// Clicks in the Help tab; true when one of ours.
export function agentsClick(ev: MouseEvent): boolean {
  const t = ev.target as Element | null;
  if (t?.closest("#help-start-open")) navigate("compose");
  else if (t?.closest("#help-agents-copy")) void copyGuide();
  else if (t?.closest("#help-agents-open")) void openGuide();
  else return false;
  return true;
}
