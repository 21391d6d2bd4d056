import { createParser } from "../../../src/features/terminals/parser";
import type { ParserWorker } from "../../../src/features/terminals/parser_pool";
import { type FromWorker, type ToWorker, writesOf } from "../../../src/features/terminals/parser_protocol";

// A parser worker that parses in this thread, answering later as a worker
// would (and no more once it is ended). `heard`, when set, is given each
// answer and when to pass it on.
export class InThreadWorker implements ParserWorker {
  onmessage: ((ev: MessageEvent<FromWorker>) => void) | null = null;
  heard: ((m: FromWorker, deliver: () => void) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  readonly ops: ToWorker[] = [];
  posts = 0; // messages, several writes counting once
  ended = false;
  private readonly parse: (m: ToWorker) => void;
  constructor(packAfterMs?: number, spentAfterLines?: number) {
    this.parse = createParser(
      (m) =>
        setTimeout(() => {
          const deliver = () => !this.ended && this.onmessage?.({ data: m } as MessageEvent<FromWorker>);
          if (this.heard) this.heard(m, deliver);
          else deliver();
        }),
      packAfterMs,
      spentAfterLines,
    );
  }
  postMessage(m: ToWorker): void {
    this.posts++;
    this.ops.push(...(m.op === "writes" ? writesOf(m) : [m]));
    this.parse(structuredClone(m));
  }
  fail(): void {
    this.onerror?.({ message: "boom" } as ErrorEvent);
  }
  terminate(): void {
    this.ended = true;
  }
}
