"""Follows a session's event stream with the python3-websockets client and prints each
text frame on a line of its own ("FRAME <text>"), then how the connection ended:
"END no-close-frame" when the server just closed it, "END close-frame <code>" when it
sent a close frame."""
import asyncio
import sys

import websockets


async def follow(url):
    async with websockets.connect(url, compression=None, ping_interval=None, max_size=None,
                                  open_timeout=30, close_timeout=5) as ws:
        try:
            async for message in ws:
                print("FRAME " + message, flush=True)
        except websockets.ConnectionClosedError as closed:
            if closed.rcvd is None:
                print("END no-close-frame", flush=True)
                return
            print("END close-frame %d" % closed.rcvd.code, flush=True)
            return
        print("END close-frame %d" % ws.close_code, flush=True)


asyncio.run(asyncio.wait_for(follow(sys.argv[1]), 120))
