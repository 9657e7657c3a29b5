#!/usr/bin/env python3
"""A small HTTP server for tests: serves one folder on 127.0.0.1.

It binds a free port, writes the port number into --port-file once it is
listening, and appends one line "METHOD PATH STATUS" per request to --log.
Paths under /redirect/ answer 302 to the same path without that prefix.
Paths under /slow/ serve the file without that prefix at 1000 bytes per
second; paths under /stall/ send the headers and 10 bytes, then nothing.
/endless/... answers 200 without a length and sends bytes until the client
goes; /huge/... announces a length of 1 TB and sends bytes slowly.
/to-http/PORT/PATH answers 302 to http://127.0.0.1:PORT/PATH. With
--tls-cert and --tls-key it speaks https.
"""
import argparse
import http.server
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    log = open(args.log, "a", buffering=1)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def do_GET(self):
            if self.path.startswith("/to-http/"):
                port, _, rest = self.path[len("/to-http/"):].partition("/")
                self.send_response(302)
                self.send_header("Location", "http://127.0.0.1:%s/%s" % (port, rest))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.startswith("/endless/") or self.path.startswith("/huge/"):
                return self.send_without_end(self.path.startswith("/huge/"))
            if self.path.startswith("/redirect/"):
                self.send_response(302)
                self.send_header("Location", self.path[len("/redirect"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            for prefix in ("/slow/", "/stall/"):
                if self.path.startswith(prefix):
                    return self.send_throttled(self.path[len(prefix) - 1:], prefix == "/slow/")
            super().do_GET()

        def send_without_end(self, announce):
            self.send_response(200)
            if announce:
                self.send_header("Content-Length", str(10 ** 12))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            block = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(block)
                    if announce:
                        time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def send_throttled(self, path, slow):
            file = os.path.join(args.dir, path.lstrip("/"))
            if not os.path.isfile(file):
                self.send_error(404)
                return
            data = open(file, "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                if not slow:
                    self.wfile.write(data[:10])
                    self.wfile.flush()
                    time.sleep(120)
                    return
                for at in range(0, len(data), 100):
                    self.wfile.write(data[at:at + 100])
                    self.wfile.flush()
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def log_request(self, code="-", size="-"):
            log.write("%s %s %s\n" % (self.command, self.path, code))

        def log_message(self, fmt, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
