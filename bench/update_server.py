#!/usr/bin/env python3
"""Loopback server of the update benchmark: the update reply at any /launcher/update/ path,
the files of a folder everywhere else. Writes its port to a file once it listens."""
import http.server
import json
import sys


def main():
    folder, port_file, signature, sha256, size = sys.argv[1:6]

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, *args):
            pass

        def do_GET(self):
            if "/launcher/update/" not in self.path:
                return super().do_GET()
            port = self.server.server_address[1]
            entry = {"url": f"http://127.0.0.1:{port}/pkg.zip", "signature": signature,
                     "sha256": sha256, "size": int(size)}
            body = json.dumps({"version": "0.2.0",
                               "platforms": {"linux-app-x86_64": entry}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
