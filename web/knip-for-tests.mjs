// knip preprocessor: an export whose name ends in "ForTests" exists for the
// tests alone, so the application is not expected to call it. Every other
// export that nothing in the application reaches stays an error.
const FOR_TESTS = /ForTests$/;

export default (data) => {
  for (const group of ["exports", "types", "nsExports", "nsTypes"]) {
    const byFile = data.issues[group];
    if (!byFile) continue;
    for (const [file, symbols] of Object.entries(byFile)) {
      for (const name of Object.keys(symbols)) {
        if (!FOR_TESTS.test(name)) continue;
        delete symbols[name];
        data.counters[group] -= 1;
      }
      if (Object.keys(symbols).length === 0) delete byFile[file];
    }
  }
  return data;
};
