// The worker the terminal view parses its sessions' output in.
import "./worker_window";

import { createParser } from "./parser";
import { gatherParsed } from "./parser_protocol";

const handle = createParser(
  gatherParsed(
    (m, transfer) => (self as unknown as Worker).postMessage(m, transfer ?? []),
    (fn) => setTimeout(fn, 0),
  ),
);
self.onmessage = (ev) => handle(ev.data);
