// The pane's calls go through the agent commands of the session view.
export { agentCancel, agentPrompt, agentRespond, agentSetMode, agentStop } from "../agent_view/commands";
