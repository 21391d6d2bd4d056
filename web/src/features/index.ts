// Every feature of the interface. The entry installs them, in this order,
// once the frame is in the page: each registers its views, Settings tabs,
// palette entries, event handlers and boot work with the frame.
import { install as installAccess } from "./access";
import { install as installAttach } from "./attach";
import { install as installAgentPane } from "./agent_pane";
import { install as installAgentView } from "./agent_view";
import { install as installCompanion } from "./companion";
import { install as installDesktop } from "./desktop";
import { install as installDrops } from "./drops";
import { install as installHygiene } from "./hygiene";
import { install as installOrchestrator } from "./orchestrator";
import { install as installLifecycle } from "./lifecycle";
import { install as installPlugins } from "./plugins";
import { install as installSessions } from "./sessions";
import { install as installTerminals } from "./terminals";
import { install as installUpdates } from "./updates";
import { install as installSideChat } from "./side_chat";
import { install as installQvSession } from "./qv_session";
import { install as installRoles } from "./roles";
import { install as installLog } from "./log";
import { install as installNeedsYou } from "./needs_you";
import { install as installRemoteSetup } from "./remote_setup";
import { install as installSecretRequest } from "./secret_request";
import { install as installBus } from "./bus";
import { install as installCode } from "./code";
import { install as installContext } from "./context";
import { install as installKnowledge } from "./knowledge";
import { install as installPresence } from "./presence";
import { install as installTasks } from "./tasks";
import { install as installIntel } from "./intel";

export function installFeatures(): void {
  installDesktop();
  installCompanion();
  installTerminals();
  installPlugins();
  installSessions();
  installUpdates();
  installHygiene();
  installAttach();
  installDrops();
  installOrchestrator();
  installAccess();
  installSideChat();
  installQvSession();
  installLifecycle();
  installAgentView();
  installAgentPane();
  installRoles();
  installLog();
  installNeedsYou();
  installRemoteSetup();
  installSecretRequest();
  installBus();
  installCode();
  installContext();
  installKnowledge();
  installPresence();
  installTasks();
  installIntel();
}
