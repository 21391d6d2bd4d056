// The Messages view: the agent bus here and on hosts, and its composer;
// and the Orchestrator's post to a project's vault bus. The feed is read
// from the start; the view loads when it first opens.
import { onDemand, onEnterView, registerViewOnOpen } from "../../app/registry";
import { busCloudPost } from "./commands";
import { makePostTool, type PostDeps } from "./queen_post";
import { setMessageFeed } from "../log/book";
import { installBus, messageFeed, teamPostMade, vaults } from "./feed";

const view = onDemand(() => import("./view"));

export function busTools(o: Omit<PostDeps, "post" | "posted" | "link">) {
  return {
    cloud_post: makePostTool({
      ...o,
      post: busCloudPost,
      posted: teamPostMade,
      link: (address) => {
        const v = vaults().find((x) => x.address === address && !x.foreign);
        return v ? { root: v.folder, host: v.host } : null;
      },
    }),
  };
}

export function install(): void {
  installBus();
  setMessageFeed(messageFeed);
  registerViewOnOpen("bus", async () => (await view.load()).mount);
  onEnterView("bus", () => view.loaded?.busOpened());
}
