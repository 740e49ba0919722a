#!/usr/bin/env python3
"""A small language server for tests, speaking LSP over its standard streams.

It stands in for servers the machine cannot have (rust-analyzer) and for servers that
misbehave on purpose. Its working directory is the workspace root; there it reads its
script from `.standin.json` (optional) and appends one JSON line per event to
`.standin-log.jsonl`:

    {"start": {"pid": …, "argv": […], "cwd": …, "env": {…}}}
    {"in": "<body exactly as received>"}

Without a script it behaves like a tiny real server: it answers `initialize`, keeps the
open documents, publishes one error diagnostic per line that holds "!!" (message
"stand-in error", code "E1") on every open or change, and answers references,
definition, hover and rename by whole-word search through the open documents.

The script is {"on": {"<method>": [action, ...]}}; the actions replace the default
handling of that method, in order:
    {"reply": value}        answer the request with that result
    {"error": {...}}        answer with that error object
    {"send": message}       send a message; "$id" strings become the request's id
                            ("$id_text" its text), "$uri" strings the document's uri
    {"await_reply": id}     read (and log) messages until the answer to `id` arrives;
                            the others are handled after the current actions
    {"raw": "text"}         write the text as it is ("$id" replaced by the id's JSON)
    {"sleep": seconds}
    {"spawn": [argv...]}    start a child process (it stays in the server's process
                            group) and log {"spawned": pid}
    {"exit": code}
    {"flood": n}            publish one diagnostic for each of n uris never opened
                            (file:///flood/0.py, 1.py, ...)
    {"default": true}       the default handling
A method's list may instead be {"times": n, "actions": [...]}: the script applies to
its first n messages only.
"""

import json
import os
import re
import subprocess
import sys
import time

CWD = os.getcwd()
LOG = open(os.path.join(CWD, ".standin-log.jsonl"), "a", buffering=1)
try:
    with open(os.path.join(CWD, ".standin.json")) as f:
        SCRIPT = json.load(f)
except FileNotFoundError:
    SCRIPT = {}
SEEN = {}
DEFERRED = []
DOCS = {}
INP = sys.stdin.buffer
OUT = sys.stdout.buffer


def log(entry):
    LOG.write(json.dumps(entry) + "\n")


def write_raw(data):
    OUT.write(data)
    OUT.flush()


def send(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    write_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)


def read_message():
    length = None
    while True:
        line = INP.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = INP.read(length)
    if len(body) < length:
        return None
    log({"in": body.decode("utf-8")})
    return json.loads(body)


def substitute(value, msg_id, uri):
    if isinstance(value, dict):
        return {k: substitute(v, msg_id, uri) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, msg_id, uri) for v in value]
    if value == "$id":
        return msg_id
    if value == "$id_text":
        return str(msg_id)
    if value == "$uri":
        return uri
    return value


def doc_uri(message):
    params = message.get("params") or {}
    return (params.get("textDocument") or {}).get("uri")


def publish(uri):
    diagnostics = []
    for number, line in enumerate(DOCS.get(uri, "").split("\n")):
        col = line.find("!!")
        if col >= 0:
            diagnostics.append({
                "range": {"start": {"line": number, "character": col},
                          "end": {"line": number, "character": col + 2}},
                "severity": 1, "code": "E1", "message": "stand-in error"})
    send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
          "params": {"uri": uri, "diagnostics": diagnostics}})


def word_at(uri, position):
    lines = DOCS.get(uri, "").split("\n")
    if position["line"] >= len(lines):
        return None
    line = lines[position["line"]]
    for m in re.finditer(r"\w+", line):
        if m.start() <= position["character"] <= m.end():
            return m.group(0)
    return None


def occurrences(word):
    found = []
    for uri, text in DOCS.items():
        for number, line in enumerate(text.split("\n")):
            for m in re.finditer(r"\b%s\b" % re.escape(word), line):
                found.append({"uri": uri, "range": {"start": {"line": number, "character": m.start()},
                                                   "end": {"line": number, "character": m.end()}}})
    return found


def default(message):
    method = message.get("method")
    msg_id = message.get("id")
    params = message.get("params") or {}
    uri = doc_uri(message)
    result = None
    if method == "initialize":
        result = {"capabilities": {"textDocumentSync": 1, "referencesProvider": True}}
    elif method == "textDocument/didOpen":
        DOCS[uri] = params["textDocument"]["text"]
        publish(uri)
        return
    elif method == "textDocument/didChange":
        DOCS[uri] = params["contentChanges"][-1]["text"]
        publish(uri)
        return
    elif method in ("textDocument/references", "textDocument/definition", "textDocument/rename",
                    "textDocument/hover"):
        word = word_at(uri, params["position"])
        found = occurrences(word) if word else []
        if method == "textDocument/references":
            result = found
        elif method == "textDocument/definition":
            result = found[:1]
        elif method == "textDocument/hover":
            result = {"contents": {"kind": "markdown", "value": word or ""}} if word else None
        else:
            changes = {}
            for loc in found:
                changes.setdefault(loc["uri"], []).append({"range": loc["range"], "newText": params["newName"]})
            result = {"changes": changes} if found else None
    if msg_id is not None and method is not None:
        send({"jsonrpc": "2.0", "id": msg_id, "result": result})


def await_reply(wanted):
    """Reads until the answer to `wanted`; what comes meanwhile is handled afterwards."""
    while True:
        message = read_message()
        if message is None:
            sys.exit(0)
        if message.get("id") == wanted and "method" not in message:
            return
        DEFERRED.append(message)


def handle(message):
    method = message.get("method")
    msg_id = message.get("id")
    if method is None:
        return
    actions = (SCRIPT.get("on") or {}).get(method)
    if isinstance(actions, dict):
        count = SEEN.get(method, 0)
        SEEN[method] = count + 1
        actions = actions["actions"] if count < actions["times"] else None
    if actions is None:
        default(message)
        return
    uri = doc_uri(message)
    for action in actions:
        if "reply" in action:
            send({"jsonrpc": "2.0", "id": msg_id, "result": substitute(action["reply"], msg_id, uri)})
        elif "error" in action:
            send({"jsonrpc": "2.0", "id": msg_id, "error": action["error"]})
        elif "send" in action:
            send(substitute(action["send"], msg_id, uri))
        elif "await_reply" in action:
            await_reply(action["await_reply"])
        elif "raw" in action:
            write_raw(action["raw"].replace("$id", json.dumps(msg_id)).encode())
        elif "spawn" in action:
            child = subprocess.Popen(action["spawn"])
            log({"spawned": child.pid})
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "exit" in action:
            sys.exit(action["exit"])
        elif "flood" in action:
            for n in range(action["flood"]):
                send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                      "params": {"uri": "file:///flood/%d.py" % n,
                                 "diagnostics": [{"message": "flood %d" % n}]}})
        elif "default" in action:
            default(message)


def main():
    log({"start": {"pid": os.getpid(), "argv": sys.argv, "cwd": CWD, "env": dict(os.environ)}})
    while True:
        message = DEFERRED.pop(0) if DEFERRED else read_message()
        if message is None:
            return
        handle(message)


if __name__ == "__main__":
    main()
