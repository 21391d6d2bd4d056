// The Messages view: the agent bus here and on hosts, and its composer.
import "./view.css";
import { onEnterView } from "../../app/registry";
import { busOpened, installBus } from "./view";

export function install(): void {
  installBus();
  onEnterView("bus", busOpened);
}
