#!/usr/bin/python3
"""Speaks to the collect server as the browser extension would (python3-websockets).

Usage: collect_extension.py WS_URL PICTURE.png
Prints one line per check and exits 1 at the first one that fails.
"""

import asyncio
import json
import sys

import websockets
from websockets.exceptions import InvalidStatusCode

URL, PICTURE = sys.argv[1], sys.argv[2]
MIB = 1 << 20


def check(name, got, want):
    if got != want:
        print(f"FAIL {name}: got {got!r}, want {want!r}")
        sys.exit(1)
    print(f"ok {name}")


async def ask(ws, message):
    await ws.send(message)
    return await ws.recv()


async def main():
    # No Origin: a local process is accepted.
    async with websockets.connect(URL, max_size=None, compression=None) as ws:
        check("ping", await ask(ws, '{"type":"ping"}'), '{"ok":true,"pong":true}')
        ping = '{"type":"ping"}'
        at_limit = ping + " " * (65536 - len(ping))
        # A pending blob survives a refused text frame and a ping.
        await ws.send('{"type":"save_blob","requested_url":"https://pics.example/a.png?sig=x",'
                      '"page_url":"https://pics.example/post","file_name":"cat.png"}')
        check("text of 65,536 bytes", await ask(ws, at_limit), '{"ok":true,"pong":true}')
        check("text of 65,537 bytes", await ask(ws, at_limit + " "),
              '{"error":"metadata exceeds 64 KiB limit","ok":false}')
        with open(PICTURE, "rb") as f:
            picture = f.read()
        reply = json.loads(await ask(ws, picture))
        check("blob saved", (reply["ok"], reply["name"]), (True, "cat"))
        print("asset", reply["asset_id"])
        check("batch of 101",
              await ask(ws, json.dumps({"type": "save_batch",
                                        "items": [{"url": "x"}] * 101})),
              '{"ok":false,"error":"batch limit is 100","results":[]}')
        check("batch of 0", await ask(ws, '{"type":"save_batch","items":[]}'),
              '{"ok":false,"error":"empty items","results":[]}')
        # 50 MiB + 1 in fragments of 8 MiB: refused by the protocol, the connection stays.
        await ws.send('{"type":"save_blob","url":"https://pics.example/big.png"}')
        big = b"x" * (50 * MIB + 1)
        await ws.send(big[i:i + 8 * MIB] for i in range(0, len(big), 8 * MIB))
        check("blob of 50 MiB + 1", await ws.recv(),
              '{"error":"binary payload exceeds 50 MiB limit","ok":false}')
        check("bytes without metadata", await ask(ws, b"x"),
              '{"error":"binary payload without save_blob metadata","ok":false}')
    # One fragment over 16 MiB ends the connection.
    try:
        async with websockets.connect(URL, max_size=None, compression=None) as ws:
            await ws.send(b"x" * (16 * MIB + 1))
            await ws.recv()
        check("fragment over 16 MiB", "answered", "closed")
    except websockets.exceptions.ConnectionClosed:
        check("fragment over 16 MiB", "closed", "closed")
    # Extensions are accepted, web pages are not.
    async with websockets.connect(URL, origin="chrome-extension://abcdefghijklmnop",
                                  compression=None) as ws:
        check("extension origin", await ask(ws, '{"type":"ping"}'), '{"ok":true,"pong":true}')
    for origin in ["https://evil.example", "http://127.0.0.1:8000", "null"]:
        try:
            async with websockets.connect(URL, origin=origin, compression=None):
                check(f"origin {origin}", "accepted", "403")
        except InvalidStatusCode as e:
            check(f"origin {origin}", e.status_code, 403)


asyncio.run(main())
