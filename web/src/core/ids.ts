// Random ids the page makes for its requests.

// "req_" and 32 hex digits: the id a request to the cloud's runners and the
// host set-up carries, so that a repeated request is known as the same one.
export function newRequestId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return "req_" + [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}
