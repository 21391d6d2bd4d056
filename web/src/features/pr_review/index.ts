// The Review page of open pull and merge requests. The pipeline watcher
// feeds it through feedPoll and attachWatcher; its badge is the number of
// requests that need the person's review.
import "./view.css";
import { onBoot, onEnterView, onRender, registerView } from "../../app/registry";
import { hasBridge } from "../../core/ipc";
import { enterReview, firstDraw, keepPolling, mountReview } from "./view";

export { attachWatcher, feedPoll } from "../pipelines/feed";
export { onReviewCount } from "./view";

export function install(): void {
  registerView("review", mountReview);
  onEnterView("review", enterReview);
  onRender(firstDraw);
  onBoot("jobs", () => {
    if (hasBridge()) keepPolling();
  });
}
