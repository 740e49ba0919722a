"""A stdio MCP server that misbehaves on purpose, for the daemon's integration tests.

    misbehaving_mcp_server.py tools N   lists N tools, t0 .. t{N-1}, in one page
    misbehaving_mcp_server.py ask N F   its one tool, "ask", sends N questions at once
                                        ("elicitation/create") and answers the call
                                        with how they were answered:
                                        "answered A, refused R, other O"; it writes
                                        that text to the file F as well once all but
                                        one of them were answered

Everything else gets an empty result. Replies are read on the main thread while a
second thread writes, so the server never stops reading its standard input.
"""
import json
import os
import sys
import threading

mode, count = sys.argv[1], int(sys.argv[2])
report = sys.argv[3] if len(sys.argv) > 3 else None
out = sys.stdout.buffer
write_lock = threading.Lock()


def send(message):
    line = json.dumps(message, separators=(",", ":")).encode() + b"\n"
    with write_lock:
        out.write(line)
        out.flush()


def reply(id_, result):
    send({"jsonrpc": "2.0", "id": id_, "result": result})


def tools_list():
    return {"tools": [{"name": "t%d" % i, "inputSchema": {"type": "object"}} for i in range(count)]}


questions = {"call": None, "answered": 0, "refused": 0, "other": 0}


def ask_all():
    schema = {"type": "object", "properties": {"ok": {"type": "boolean"}}}
    for i in range(count):
        send({"jsonrpc": "2.0", "id": "q%d" % i, "method": "elicitation/create",
              "params": {"message": "question %d" % i, "requestedSchema": schema}})


def tally(message):
    if "error" in message:
        refused = message["error"].get("code") == -32603 and "still waiting" in message["error"].get("message", "")
        questions["refused" if refused else "other"] += 1
    elif "action" in (message.get("result") or {}):
        questions["answered"] += 1
    else:
        questions["other"] += 1
    done = questions["answered"] + questions["refused"] + questions["other"]
    text = "answered %d, refused %d, other %d" % (questions["answered"], questions["refused"], questions["other"])
    if done == count - 1 and report:
        with open(report + ".part", "w") as f:
            f.write(text)
        os.rename(report + ".part", report)
    if done == count:
        reply(questions["call"], {"content": [{"type": "text", "text": text}]})


for raw in sys.stdin.buffer:
    message = json.loads(raw)
    method = message.get("method")
    if method is None:
        if str(message.get("id", "")).startswith("q"):
            tally(message)
        continue
    if "id" not in message:
        continue  # a notification
    if method == "initialize":
        reply(message["id"], {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                              "serverInfo": {"name": "misbehaving", "version": "1"}})
    elif method == "tools/list":
        if mode == "tools":
            reply(message["id"], tools_list())
        else:
            reply(message["id"], {"tools": [{"name": "ask", "inputSchema": {"type": "object"}}]})
    elif method == "tools/call" and mode == "ask":
        questions["call"] = message["id"]
        threading.Thread(target=ask_all, daemon=True).start()
    else:
        reply(message["id"], {})
