// The Messages view: the agent bus here and on hosts, and its composer;
// and the Orchestrator's post to a project's vault bus.
import "./view.css";
import { onEnterView } from "../../app/registry";
import { busCloudPost } from "./commands";
import { makePostTool, type PostDeps } from "./queen_post";
import { setMessageFeed } from "../log/book";
import { busOpened, installBus, messageFeed, noteQueenPost } from "./view";

export function busTools(o: Omit<PostDeps, "post" | "record">) {
  return {
    cloud_post: makePostTool({
      ...o,
      post: busCloudPost,
      record: noteQueenPost,
    }),
  };
}

export function install(): void {
  installBus();
  setMessageFeed(messageFeed);
  onEnterView("bus", busOpened);
}
