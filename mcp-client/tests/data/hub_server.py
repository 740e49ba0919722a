"""A stdio MCP server for the hub tests, driven by a plan: a JSON file named by the
first argument.

Plan members (all optional):
  pidfile     path: the server writes its process id there on start
  gate        path: "initialize" is answered once this file exists
  silent      true: "initialize" is never answered
  log         path: every request is appended as one JSON line {"method", "params"?}
  initialize  the "initialize" result
  replies     {method: {cursor: result}}; "" is the request without a cursor; a result
              of the form {"error": {...}} is sent as the error member
  endless     list of methods answered with an empty page and a fresh cursor, forever
"""
import json
import os
import sys
import time

plan = json.load(open(sys.argv[1]))
out = sys.stdout.buffer

if "pidfile" in plan:
    with open(plan["pidfile"], "w") as f:
        f.write(str(os.getpid()))


def send(message):
    out.write(json.dumps(message).encode() + b"\n")
    out.flush()


for raw in sys.stdin.buffer:
    message = json.loads(raw)
    method = message.get("method")
    if method is None or "id" not in message:
        continue  # a reply or a notification
    if "log" in plan:
        entry = {"method": method}
        if "params" in message:
            entry["params"] = message["params"]
        with open(plan["log"], "a") as f:
            f.write(json.dumps(entry) + "\n")
    if method == "initialize":
        if plan.get("silent"):
            continue
        while "gate" in plan and not os.path.exists(plan["gate"]):
            time.sleep(0.01)
        send({"jsonrpc": "2.0", "id": message["id"], "result": plan.get("initialize", {})})
        continue
    cursor = (message.get("params") or {}).get("cursor", "")
    if method in plan.get("endless", []):
        number = int(cursor[1:]) + 1 if cursor else 1
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"nextCursor": "p%d" % number}})
        continue
    result = plan.get("replies", {}).get(method, {}).get(cursor)
    if result is None:
        send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no " + method}})
    elif isinstance(result, dict) and "error" in result:
        send({"jsonrpc": "2.0", "id": message["id"], "error": result["error"]})
    else:
        send({"jsonrpc": "2.0", "id": message["id"], "result": result})
