// The Log view and the logbook's public append for the other features.
import "./view.css";
import { installLogView } from "./view";

export { appendToLogbook } from "./append";

export function install(): void {
  installLogView();
}
