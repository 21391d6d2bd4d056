// The worker the terminal view parses its sessions' output in.
import "./worker_window";

import { createParser } from "./parser";

const handle = createParser((m) => (self as unknown as Worker).postMessage(m));
self.onmessage = (ev) => handle(ev.data);
