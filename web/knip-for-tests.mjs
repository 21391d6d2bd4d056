/* global console, process */
// knip preprocessor: an export whose name ends in "ForTests" exists for the
// tests alone, so the application is not expected to call it. Every other
// export that nothing in the application reaches stays an error, except the
// ones knip.jsonc names as "waiting" (built, not yet called from the page),
// which are named on every run until they are called.
const FOR_TESTS = /ForTests$/;

export default (data) => {
  let waiting = [];
  try {
    waiting = JSON.parse(data.preprocessorOptions || "{}").waiting ?? [];
  } catch {
    waiting = [];
  }
  const seen = new Set();
  for (const group of ["exports", "types", "nsExports", "nsTypes"]) {
    const byFile = data.issues[group];
    if (!byFile) continue;
    for (const [file, symbols] of Object.entries(byFile)) {
      for (const name of Object.keys(symbols)) {
        const listed = waiting.includes(`${file}:${name}`);
        if (!FOR_TESTS.test(name) && !listed) continue;
        if (listed) seen.add(`${file}:${name}`);
        delete symbols[name];
        data.counters[group] -= 1;
      }
      if (Object.keys(symbols).length === 0) delete byFile[file];
    }
  }
  for (const w of waiting)
    console.error(
      seen.has(w) ? `knip: ${w} is built and not yet called` : `knip: ${w} is listed as waiting but is called now: take it off the list`,
    );
  if (waiting.some((w) => !seen.has(w))) process.exitCode = 1;
  return data;
};
