"""A stdio MCP server that does what each request's method tells it, for the transport
tests. Replies go out one JSON object per line; the first argument, when given, is
hex of bytes printed on stdout before anything is read (a banner)."""
import json
import os
import sys
import time

out = sys.stdout.buffer
received = []  # every line read, as text
held = []  # requests held back until "release"
asking = {}  # id of a request of ours -> the client request that made us send it


def send(message):
    out.write(json.dumps(message).encode() + b"\n")
    out.flush()


def reply(request, result):
    send({"jsonrpc": "2.0", "id": request["id"], "result": result})


if len(sys.argv) > 1:
    out.write(bytes.fromhex(sys.argv[1]))
    out.flush()

for raw in sys.stdin.buffer:
    line = raw.decode("utf-8", "replace").rstrip("\n")
    received.append(line)
    message = json.loads(line)
    method = message.get("method")
    params = message.get("params") or {}
    if method is None:
        # The client's reply to a request of ours answers the request that asked for it.
        origin = asking.pop(json.dumps(message.get("id")), None)
        if origin is not None:
            reply(origin, {"answer": message})
        continue
    if "id" not in message:
        continue  # a notification
    if method == "echo":
        reply(message, {"params": params})
    elif method == "initialize":
        # The result comes from the environment when the test configures one.
        default = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                   "serverInfo": {"name": "scripted", "version": "1"}}
        configured = os.environ.get("SCRIPTED_INITIALIZE_RESULT")
        reply(message, default if configured is None else json.loads(configured))
    elif method == "environ":
        reply(message, {"env": dict(os.environ), "cwd": os.getcwd()})
    elif method == "lines":
        reply(message, {"lines": received[:-1]})
    elif method == "hold":
        held.append(message)
    elif method == "release":
        for waiting in reversed(held + [message]):
            reply(waiting, {"method": waiting["method"], "params": waiting.get("params")})
        held = []
    elif method == "say":
        out.write(bytes.fromhex(params["hex"]))
        out.flush()
        if params.get("reply", True):
            reply(message, {})
    elif method == "ask":
        # Sends a request of the server; the client's reply to it answers this request.
        asking[json.dumps(params["id"])] = message
        send({"jsonrpc": "2.0", "id": params["id"], "method": params["method"], "params": params.get("params")})
    elif method == "exit":
        for text in params.get("stderr", []):
            sys.stderr.buffer.write(bytes.fromhex(text) + b"\n")
        sys.stderr.flush()
        sys.exit(params.get("code", 0))
    elif method == "stall":
        reply(message, {})
        time.sleep(3600)  # reads no more
    # "silent" and anything else: no answer
