#!/usr/bin/env python3
"""A fake of the Douyin pages and media host on 127.0.0.1 for the acquisition window's tests.

Usage: douyin_site.py CERT KEY CLIP VIDEO_ID [login-required]

Two listeners: an HTTP proxy that the window's data manager uses (CONNECT to any host on 443 is
answered by this site over TLS with CERT), and a TLS media host that the download is pinned to.
Pages: the short link "https://v.douyin.com/<code>/" redirects to the share page of VIDEO_ID;
the share and video pages set a login cookie, try window.open and a download link, and fetch
their own "/aweme/v1/web/aweme/detail/" answer, whose playback address is the media host's
"/v.mp4" (CLIP's bytes). With "login-required" the pages set no cookie and the detail answer
names no work until the page's login link ("/passport/login/?next=<path>") has set it, as a
user's login in the window would. Prints "proxy <port>" and "media <port>", then one line per
event: "media-cookie <Cookie header>", "download-asked", "detail", "detail-anonymous", "login".
"""
import http.server
import json
import socketserver
import ssl
import sys
import threading
import urllib.parse

CERT, KEY, CLIP, VIDEO_ID = sys.argv[1:5]
LOGIN_REQUIRED = sys.argv[5:6] == ["login-required"]
SESSION = "sessionid=s1"
with open(CLIP, "rb") as f:
    CLIP_BYTES = f.read()

TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS.load_cert_chain(CERT, KEY)


def say(line):
    print(line, flush=True)


PAGE = """<!doctype html><html><head><title>douyin</title></head><body>
<video autoplay src="/none.mp4"></video>
<a id="dl" href="/file.bin" download>file</a>
<a id="login" href="/passport/login/?next=%(next)s">登录</a>
<script>
try { window.open('https://www.douyin.com/popup'); } catch (e) {}
document.getElementById('dl').click();
fetch('/aweme/v1/web/aweme/detail/?aweme_id=%(id)s&a_bogus=1', {credentials: 'include'});
</script></body></html>"""

DETAIL = {
    "aweme_detail": {
        "aweme_id": VIDEO_ID,
        "desc": "一只猫的短片",
        "video": {
            "duration": 1000,
            "play_addr": {"url_list": ["https://v3.douyinvod.com/v.mp4"]},
        },
    }
}


class Site(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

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

    def do_CONNECT(self):
        self.send_response(200, "Connection established")
        self.end_headers()
        try:
            tls = TLS.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            self.close_connection = True
            return
        Site(tls, self.client_address, self.server)
        self.close_connection = True

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        path, _, query = self.path.partition("?")
        logged_in = SESSION in (self.headers.get("Cookie") or "").split("; ")
        if host == "v.douyin.com":
            self.send(302, b"", "text/plain",
                      [("Location", "https://www.iesdouyin.com/share/video/%s/" % VIDEO_ID)])
        elif path == "/aweme/v1/web/aweme/detail/":
            if LOGIN_REQUIRED and not logged_in:
                say("detail-anonymous")
                self.send(200, json.dumps({"status_code": 0, "aweme_detail": None}).encode(),
                          "application/json")
            else:
                say("detail")
                self.send(200, json.dumps(DETAIL).encode(), "application/json")
        elif path == "/passport/login/":
            say("login")
            back = urllib.parse.parse_qs(query).get("next", ["/"])[0]
            if not back.startswith("/") or back.startswith("//"):
                back = "/"
            self.send(302, b"", "text/plain",
                      [("Location", back), ("Set-Cookie", SESSION + "; Path=/; Secure")])
        elif path.startswith("/share/video/") or path.startswith("/video/"):
            page = PAGE % {"id": VIDEO_ID, "next": urllib.parse.quote(path, safe="")}
            cookie = [] if LOGIN_REQUIRED else [("Set-Cookie", SESSION + "; Path=/; Secure")]
            self.send(200, page.encode(), "text/html; charset=utf-8", cookie)
        elif path == "/file.bin":
            say("download-asked")
            self.send(200, b"\0" * 64, "application/octet-stream",
                      [("Content-Disposition", "attachment; filename=file.bin")])
        elif path == "/v.mp4" and host.endswith("douyinvod.com"):
            say("media-cookie " + (self.headers.get("Cookie") or ""))
            self.send(200, CLIP_BYTES, "video/mp4")
        else:
            self.send(404, b"missing", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class MediaServer(Server):
    def get_request(self):
        sock, address = super().get_request()
        return TLS.wrap_socket(sock, server_side=True), address


proxy = Server(("127.0.0.1", 0), Site)
media = MediaServer(("127.0.0.1", 0), Site)
say("proxy %d" % proxy.server_address[1])
say("media %d" % media.server_address[1])
threading.Thread(target=media.serve_forever, daemon=True).start()
proxy.serve_forever()
