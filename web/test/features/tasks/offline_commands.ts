// The task commands of a companion that is offline for the cloud and has
// an empty local list; `asked` records which reads the code under test made.
export const asked: string[] = [];

export const offlineCommands = {
  cloudStatus: async () => (asked.push("cloud_status"), { ok: false, error: "offline" }),
  cloudTasks: async () => (asked.push("cloud_tasks"), { ok: false, linked: null, tasks: [], error: "offline" }),
  taskCaps: async () => ({ ok: true, cloud: [], local: ["list"] }),
  localTasks: async () => (asked.push("local_tasks"), { ok: true, tasks: [] }),
};
