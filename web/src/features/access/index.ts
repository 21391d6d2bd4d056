// Model access in Settings › Agents & models: the API keys card, the
// installed agents with their sign-in and the model source; Settings ›
// Account: model credit and usage; Settings › Ondrel: tokens, usage by
// provider and costs; the session inspector's access warning.
import "./view.css";
import { onBoot, onDemand, onRender, registerSettingsTab } from "../../app/registry";
import { counts, requestRender } from "../../app/frame";
import { scheduler, ws } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { ondrelTabParts } from "../companion/settings-tab";
import { accountOpened, accountRendered, mountAccount, refreshTokens, setCardsCode, usageBlock, watchBilling } from "./account-view";
import { defaultAgentSignedOut } from "./agents-logic";
import { agentsAnswer, loadAgents, onAgentsChange } from "./agents-view";
import { drawAccessWarning } from "./warning-view";
import { drawLoginBars, installAccessFailures } from "./login-bar";

const agentsTab = onDemand(() => import("./view"));

export function install(): void {
  // The tab's code loads when Settings first opens (its panel is made
  // earlier, when the page is prepared) and fills the panel then.
  let agentsPanel: HTMLElement | null = null;
  let agentsFilled = false;
  registerSettingsTab({
    id: "agents",
    mount: (panel) => (agentsPanel = panel),
    opened: () => {
      void agentsTab.load().then(
        (tab) => {
          if (agentsFilled) return void tab.refreshAccess();
          if (!agentsPanel) return;
          agentsFilled = true;
          tab.mountAccess(agentsPanel);
        },
        (e: unknown) => console.error("the Agents & models tab did not load", e),
      );
      void loadAgents();
    },
  });
  setCardsCode(() => import("./account-cards"));
  registerSettingsTab({
    id: "account",
    mount: mountAccount,
    opened: accountOpened,
    rendered: accountRendered,
  });
  ondrelTabParts.push({ body: usageBlock, rank: 3 });
  onBoot("jobs", () => {
    void loadAgents();
    if (hasBridge()) scheduler.every("tokens", 60_000, refreshTokens, { first: 5000 });
  });
  onRender(drawAccessWarning);
  onRender(drawLoginBars);
  installAccessFailures();
  watchBilling();
  onAgentsChange(drawAccessWarning);
  // "Get started" stays in the navigation while the default agent is signed out.
  onAgentsChange(() => {
    const out = defaultAgentSignedOut(agentsAnswer(), ws.state.defaultAgent);
    if (out === counts.agentSignedOut) return;
    counts.agentSignedOut = out;
    requestRender();
  });
}
