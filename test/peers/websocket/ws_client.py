#!/usr/bin/python3
"""An independent WebSocket client for the server endpoint tests (python3-websockets).

ws_client.py <url> <mode>: prints one line with the outcome.
  echo       sends 1400 bytes, expects them back: "echo ok" or "echo bad"
  oversize   sends 70000 bytes: "closed <code>" once the server closes
  wait       waits for the server to close: "closed <code>"
"""
import asyncio
import sys

import websockets


async def main(url, mode):
    async with websockets.connect(url, max_size=None) as ws:
        try:
            if mode == "echo":
                data = bytes(i % 251 for i in range(1400))
                await ws.send(data)
                back = await asyncio.wait_for(ws.recv(), 10)
                print("echo ok" if back == data else "echo bad", flush=True)
                return
            if mode == "oversize":
                await ws.send(b"x" * 70000)
            await asyncio.wait_for(ws.recv(), 10)
            print("unexpected message", flush=True)
        except websockets.ConnectionClosed as closed:
            print("closed %d" % closed.code, flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2]))
