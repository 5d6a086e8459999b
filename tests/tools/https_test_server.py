#!/usr/bin/env python3
"""A loopback HTTPS server for the network client's tests.

Usage: https_test_server.py CERT KEY DOCROOT PORTFILE
Listens on 127.0.0.1 only, on a port the kernel picks, which it writes to
PORTFILE once it accepts connections. Paths:
  /files/NAME     DOCROOT/NAME with 200, or 404
  /redirect-http  302 to the same server's /files/manifest.json over http
  /redirect-https 302 to /files/manifest.json over https
  /silent         accepts the request and never answers
  /huge           a 300 KiB body
  /short          announces 1000 bytes, sends 100 and closes
  anything else   404
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def redirect(self, scheme):
        port = self.server.server_address[1]
        self.send_response(302)
        self.send_header("Location", "%s://127.0.0.1:%d/files/manifest.json" % (scheme, port))
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/files/"):
            name = os.path.basename(path[len("/files/"):])
            full = os.path.join(self.server.docroot, name)
            if name and os.path.isfile(full):
                with open(full, "rb") as f:
                    self.send_body(200, f.read())
                return
        elif path == "/redirect-http":
            return self.redirect("http")
        elif path == "/redirect-https":
            return self.redirect("https")
        elif path == "/silent":
            time.sleep(3600)
            return
        elif path == "/huge":
            return self.send_body(200, b"x" * (300 * 1024))
        elif path == "/short":
            return self.send_body(200, b"y" * 100, length=1000)
        self.send_body(404, b"not found")


def main():
    cert, key, docroot, portfile = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.docroot = docroot
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, portfile)
    server.serve_forever()


if __name__ == "__main__":
    main()
