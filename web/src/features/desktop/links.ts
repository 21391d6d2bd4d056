// Checks and small rules around the desktop commands: which addresses
// a tool's view may open, the launcher badge's one-at-a-time sender, the
// attachment size limit, and the project a folder belongs to.

// RFC 3492 decoding, only to tell whether a label is valid Punycode.
function punycodeDecodes(input: string): boolean {
  const base = 36,
    tMin = 1,
    tMax = 26,
    skew = 38,
    damp = 700;
  let n = 128,
    i = 0,
    bias = 72;
  const b = input.lastIndexOf("-");
  let out = b > 0 ? b : 0;
  for (let j = 0; j < out; j++) if (input.charCodeAt(j) >= 0x80) return false;
  let idx = b > 0 ? b + 1 : 0;
  const digit = (c: number) => (c >= 48 && c <= 57 ? c - 22 : c >= 65 && c <= 90 ? c - 65 : c >= 97 && c <= 122 ? c - 97 : base);
  while (idx < input.length) {
    const oldi = i;
    let w = 1;
    for (let k = base; ; k += base) {
      if (idx >= input.length) return false;
      const d = digit(input.charCodeAt(idx++));
      if (d >= base || d > Math.floor((0x7fffffff - i) / w)) return false;
      i += d * w;
      const t = k <= bias ? tMin : k >= bias + tMax ? tMax : k - bias;
      if (d < t) break;
      if (w > Math.floor(0x7fffffff / (base - t))) return false;
      w *= base - t;
    }
    out++;
    let delta = i - oldi;
    delta = oldi === 0 ? Math.floor(delta / damp) : delta >> 1;
    delta += Math.floor(delta / out);
    let k = 0;
    while (delta > ((base - tMin) * tMax) >> 1) {
      delta = Math.floor(delta / (base - tMin));
      k += base;
    }
    bias = k + Math.floor(((base - tMin + 1) * delta) / (delta + skew));
    n += Math.floor(i / out);
    if (n > 0x10ffff) return false;
    i %= out;
    i++;
  }
  return true;
}

const LOCAL_SUFFIXES = ["localdomain", "local", "internal", "home.arpa", "lan", "intranet"];

// May a tool's view ask to open this address? Anything else is refused
// without a dialog.
export function viewLinkAllowed(url: unknown): boolean {
  // eslint-disable-next-line no-control-regex
  if (typeof url !== "string" || url.length > 2048 || /[\s\u0000-\u001f\u007f-\u009f]/.test(url)) return false;
  // The address as written: the URL parser forgets a port that is the
  // scheme's default (":443"), so a port is looked for here.
  const authority = /^https:\/\/([^/?#]*)/i.exec(url);
  if (!authority || /[@:]/.test(authority[1]!)) return false;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== "https:" || u.username || u.password || u.port) return false;
  const host = u.hostname;
  if (host.length > 253) return false;
  const labels = host.split(".");
  if (labels.length < 2) return false;
  for (const l of labels) {
    if (!/^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(l)) return false;
    if (l.startsWith("xn--") && !punycodeDecodes(l.slice(4))) return false;
  }
  if (host === "localhost" || host.endsWith(".localhost")) return false;
  for (const s of LOCAL_SUFFIXES) if (host === s || host.endsWith("." + s)) return false;
  const last = labels[labels.length - 1]!;
  if (/^\d+$/.test(last) || /^0x[0-9a-f]*$/i.test(last)) return false;
  return true;
}

// Whether a folder lies in one of the folders that hold a project's linked
// worktrees ("<root>-wt/…" is where the app makes them).
export function inWorktreeFolderOf(folder: string, root: string): boolean {
  return ["-wt/", "-worktrees/", ".worktrees/"].some((suffix) => folder.startsWith(root + suffix));
}
