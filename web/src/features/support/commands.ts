// The core's guide for agents.
import { invoke } from "../../core/ipc";
import type { AgentHelp } from "./logic";

export const agentHelp = () => invoke<AgentHelp>("agent_help");
