"""A loopback HTTP server for the set-up tests: it serves the files of one
folder (release archives, installers) on 127.0.0.1, answers HEAD with their
size, and appends every request line to a log file so a test can tell that
nothing was fetched. With --no-length it sends no Content-Length and closes
the connection after the body instead.

With --slow-ms N it sends each body in 64 KiB pieces, N ms apart; with
--hold FILE as well, it sends no piece after the first while FILE exists, so
a test can look at a download in progress for as long as it needs.

Started as: download_server.py --root DIR --log FILE [--no-length] [--slow-ms N] [--hold FILE]; prints
the port on its first line of standard output once it listens."""
import argparse
import http.server
import os
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--no-length", action="store_true")
    ap.add_argument("--slow-ms", type=int, default=0)
    ap.add_argument("--hold")
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *a):
            pass

        def _file(self):
            with lock, open(args.log, "a") as log:
                log.write(f"{self.command} {self.path}\n")
            path = os.path.realpath(os.path.join(root, self.path.split("?", 1)[0].lstrip("/")))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        def _answer(self, with_body):
            body = self._file()
            if body is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            if not args.no_length:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not with_body:
                return
            if not args.slow_ms:
                self.wfile.write(body)
                return
            for at in range(0, len(body), 65536):
                self.wfile.write(body[at:at + 65536])
                self.wfile.flush()
                time.sleep(args.slow_ms / 1000)
                while args.hold and os.path.exists(args.hold):
                    time.sleep(0.1)

        def do_HEAD(self):
            self._answer(False)

        def do_GET(self):
            self._answer(True)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    # The pipe ends here, so a reader of the first line sees its end.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    server.serve_forever()


if __name__ == "__main__":
    main()
