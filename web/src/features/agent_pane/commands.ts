// The pane's calls go through the agent commands of the session view.
export { agentCancel, agentPrompt, agentRespond, agentSetMode } from "../agent_view/commands";
