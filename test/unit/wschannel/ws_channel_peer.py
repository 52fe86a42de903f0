#!/usr/bin/python3
"""An independent WebSocket peer for the WebSocket channel tests (python3-websockets).

ws_channel_peer.py serve: listens on 127.0.0.1 on a free port, prints "listening <port>" and
serves until standard input closes. The path picks the behaviour:
  /echo        every message back as it came
  /sizes       one message of 65536 bytes, then one of 65537 bytes, then waits
  /toolarge    one message of 70000 bytes (more than an endpoint takes), then waits
  /bye         waits for one message, then closes with 1000

ws_channel_peer.py client <url> <mode>: prints one line with the outcome.
  echo <n>     sends n patterned bytes, expects them back: "echo ok" or "echo bad"
  send <n>     sends n bytes and waits for the server to close: "closed <code>"
  wait         waits for the server to close: "closed <code>"
"""
import asyncio
import sys

import websockets


def pattern(n):
    return bytes((i * 7 + 3) % 256 for i in range(n))


async def handler(ws, path):
    try:
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif path == "/sizes":
            await ws.send(pattern(65536))
            await ws.send(pattern(65537))
            await ws.wait_closed()
        elif path == "/toolarge":
            await ws.send(pattern(70000))
            await ws.wait_closed()
        elif path == "/bye":
            await ws.recv()
            await ws.close(1000, "bye")
        else:
            await ws.close(1008, "unknown path")
    except websockets.ConnectionClosed:
        pass


async def serve():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


async def client(url, mode, n):
    async with websockets.connect(url, max_size=None) as ws:
        try:
            if mode == "echo":
                await ws.send(pattern(n))
                back = await asyncio.wait_for(ws.recv(), 10)
                print("echo ok" if back == pattern(n) else "echo bad", flush=True)
                return
            if mode == "send":
                await ws.send(pattern(n))
            await asyncio.wait_for(ws.recv(), 20)
            print("unexpected message", flush=True)
        except websockets.ConnectionClosed as closed:
            print("closed %d" % closed.code, flush=True)
        except asyncio.TimeoutError:
            print("timeout", flush=True)


if sys.argv[1] == "serve":
    asyncio.run(serve())
else:
    asyncio.run(client(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0))
