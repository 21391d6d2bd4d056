// Times the Chat view's pure work for 10,000 channels: reading 20 pages of
// 500 entries into the channel list, then the listed channels in their
// order (target: under 200 ms together). The page's DOM write is not part
// of this figure.
//   cd web && npx vite-node ../bench/team_chat.ts
import { listed, readChannelPages } from "../web/src/features/team_chat/logic";

const pages = Array.from({ length: 20 }, (_, p) => ({
  items: Array.from({ length: 500 }, (_, i) => ({
    id: `c${p * 500 + i}`, name: `channel ${p * 500 + i}`, topic: "topic", kind: i % 5 ? "channel" : "dm",
    last_seq: i, last_message_at: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString(), unread: i % 3,
    members: i % 5 ? [] : [{ id: "a", name: "A" }, { id: "b", name: "B" }],
  })),
  next_cursor: p < 19 ? `k${p + 1}` : null,
}));

async function once(): Promise<number> {
  const t0 = performance.now();
  let n = 0;
  const r = await readChannelPages(async () => ({ ok: true, doc: pages[n++] }));
  if (!r.ok) throw new Error("read failed");
  const rows = [...r.list.channels.values()].filter(listed).sort((a, b) => b.lastAt - a.lastAt);
  if (rows.length !== 10_000) throw new Error(`listed ${rows.length}`);
  return performance.now() - t0;
}

const times: number[] = [];
for (let i = 0; i < 20; i++) times.push(await once());
times.sort((a, b) => a - b);
console.log(`10,000 channels read and ordered: median ${times[10]!.toFixed(1)} ms, p95 ${times[19]!.toFixed(1)} ms (target under 200 ms)`);
