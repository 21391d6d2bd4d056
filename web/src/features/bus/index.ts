// The Messages view: the agent bus here and on hosts, and its composer;
// and the Orchestrator's post to a project's vault bus.
import "./view.css";
import { onEnterView } from "../../app/registry";
import { busCloudPost } from "./commands";
import { makePostTool, type PostDeps } from "./queen_post";
import { busOpened, installBus } from "./view";

// The cloud state of the Orchestrator's team posts, by first message id
// (the newest 200).
export const teamPostStates = new Map<string, { state: string; reason: string | null } | null>();

export function busTools(o: Omit<PostDeps, "post" | "record">) {
  return {
    cloud_post: makePostTool({
      ...o,
      post: busCloudPost,
      record: (id, cloud) => {
        teamPostStates.set(id, cloud);
        if (teamPostStates.size > 200) teamPostStates.delete(teamPostStates.keys().next().value!);
      },
    }),
  };
}

export function install(): void {
  installBus();
  onEnterView("bus", busOpened);
}
