// Times the Messages view's rebuild for 1,000 bus messages and 400 direct
// ones: message items, the direct messages the bus did not carry, fan-out
// grouping, the conversation list and the open conversation's search
// (target: under 100 ms with the drawing, which this figure leaves out).
//   cd web && npx vite-node ../bench/bus_view.ts
import { buildItems, busItem, conversations, matchesConversation, matchesItem, type BusMessage, type DirectMessage } from "../web/src/features/bus/logic";
import { measure } from "./measure";

const T0 = Date.UTC(2026, 0, 1);
const names = Array.from({ length: 40 }, (_, n) => `agent-${n}`);
const agents = names.map((agent_id, n) => ({ agent_id, alive: n % 5 !== 0, session: `s-${n}` }));
const messages: BusMessage[] = Array.from({ length: 1000 }, (_, n) => ({
  id: `m${n}`,
  from: names[n % 40]!,
  to: n % 9 === 0 ? null : names[(n * 7) % 40]!,
  category: ["info", "question", "status", "blocker"][n % 4]!,
  message: n % 11 === 0 ? "Please rebase on main." : `Step ${n}: the parser handles case ${n}.`,
  timestamp: new Date(T0 + n * 45_000).toISOString(),
  from_session: null,
  to_session: null,
  read_by: [names[(n * 7) % 40]!],
  thread: n % 13 === 0 ? `thread-${n % 5}` : null,
  remote: false,
  remote_address: null,
  task_action: null,
}));
const directs: DirectMessage[] = Array.from({ length: 400 }, (_, n) => ({
  id: `d${n}`,
  from: `Session ${n % 12}`,
  to: `Session ${(n + 5) % 12}`,
  text: `Direct note ${n}`,
  t: T0 + n * 90_000,
}));
const ctx = { agents, session: (id: string) => ({ id, name: `Session ${id}` }) };

measure("bus view rebuild (1,000 + 400)", 50, () => {
  const items = buildItems(messages.map((m) => busItem(m, ctx)), directs);
  const convs = conversations(items, T0 + 500 * 45_000, new Set());
  convs.filter((c) => matchesConversation(c, "parser"));
  items.filter((i) => matchesItem(i, "parser"));
});
