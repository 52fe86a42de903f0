#!/usr/bin/python3
"""An independent WebSocket server for the WebSocket client tests (python3-websockets).

ws_peer.py [--cert FILE --key FILE]: listens on 127.0.0.1 on a free port, prints
"listening <port>" and serves until standard input closes. The path picks the behaviour:
  /echo        every message back as it came
  /two         sends b"one" and b"second" at once, then waits
  /big         sends one 70000-byte message
  /flood       sends 100 messages of 65535 bytes at once, then waits
  /close1000   waits for one message, then closes with 1000
  /close1001   closes with 1001 right after the opening handshake
"""
import asyncio
import ssl
import sys

import websockets


async def handler(ws, path):
    try:
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif path == "/two":
            await ws.send(b"one")
            await ws.send(b"second")
            await ws.wait_closed()
        elif path == "/big":
            await ws.send(b"x" * 70000)
            await ws.wait_closed()
        elif path == "/flood":
            for _ in range(100):
                await ws.send(b"f" * 65535)
            await ws.wait_closed()
        elif path == "/close1000":
            await ws.recv()
            await ws.close(1000, "done")
        elif path == "/close1001":
            await ws.close(1001, "away")
        else:
            await ws.close(1008, "unknown path")
    except websockets.ConnectionClosed:
        pass


async def main():
    args = sys.argv[1:]
    context = None
    if "--cert" in args:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[args.index("--cert") + 1], args[args.index("--key") + 1])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("listening %d" % port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
