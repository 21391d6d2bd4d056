// The headless terminal looks for `window` as it loads; in a worker the
// global scope is `self`.
const scope = self as unknown as { window?: unknown };
scope.window ??= self;
