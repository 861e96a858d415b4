#!/usr/bin/env python3
"""A small site on 127.0.0.1 for the source web view's tests: a page with a picture, a login page
that sets a cookie, a picture readable only with that cookie, a page with a picture to drag, a
picture whose body stops after its first bytes, and a file served as a download.
Prints "port <n>" once it listens."""
import http.server
import struct
import sys
import threading
import zlib


def png(width, height):
    raw = b"".join(b"\x00" + b"\x80\x20\x40" * width for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PICTURE = png(40, 30)
PAGE = b"""<!doctype html><html><head><title>Fixture</title></head><body>
<a href="/other" target="_blank">other</a><img id="pic" src="/pic.png" width="200" height="150">
</body></html>"""


# A picture to drag at a known place; its data-src names the picture behind the login.
DRAG_PAGE = b"""<!doctype html><html><head><title>Drag</title></head><body style="margin:0">
<img id="drag" src="/pic.png" data-src="/private.png"
     style="position:absolute;left:20px;top:20px;width:200px;height:150px">
</body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body, kind, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        logged_in = "session=ok" in (self.headers.get("Cookie") or "")
        if path in ("/", "/other"):
            self.send(200, PAGE, "text/html")
        elif path == "/stalled.png":
            # The head and the first bytes of a picture, then nothing more, ever.
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(PICTURE)))
            self.end_headers()
            self.wfile.write(PICTURE[:16])
            self.wfile.flush()
            threading.Event().wait()
        elif path == "/drag":
            self.send(200, DRAG_PAGE, "text/html")
        elif path == "/login":
            self.send(200, b"<title>Signed in</title>ok", "text/html",
                      [("Set-Cookie", "session=ok; Path=/")])
        elif path == "/pic.png":
            self.send(200, PICTURE, "image/png")
        elif path == "/private.png":
            if logged_in:
                self.send(200, PICTURE, "image/png")
            else:
                self.send(403, b"forbidden", "text/plain")
        elif path == "/file.bin":
            self.send(200, b"\x00" * 4096, "application/octet-stream",
                      [("Content-Disposition", "attachment; filename=file.bin")])
        else:
            self.send(404, b"missing", "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
