// The Review page of open pull and merge requests. The pipeline watcher
// feeds it through feedPoll and attachWatcher; its badge is the number of
// requests that need the person's review. The page itself loads when it
// first opens; the list, its polls and the badge keep up from the start.
import { onBoot, onDemand, onEnterView, onRender, registerViewOnOpen } from "../../app/registry";
import { hasBridge } from "../../core/ipc";
import { listenForPolls, onFeed } from "../pipelines/feed";
import { keepPolling, pollAll, recount } from "./requests";

const page = onDemand(() => import("./view"));

export function install(): void {
  registerViewOnOpen("review", async () => (await page.load()).mountReview);
  onEnterView("review", () => {
    pollAll();
    page.loaded?.redraw();
  });
  onRender(() => page.loaded?.firstDraw());
  listenForPolls();
  onFeed(recount);
  onBoot("jobs", () => {
    if (hasBridge()) keepPolling();
  });
}
