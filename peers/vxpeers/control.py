"""The control paths under /__control/: statistics, records, reset, fault
switches and PAC scripts. Their own requests are never counted or recorded.

| method and path | effect |
|---|---|
| GET /__control/stats | statistics as JSON; ?format=tsv gives tab-separated lines (below) |
| GET /__control/requests?last=N | the last N recorded requests in full (headers, body) as JSON |
| POST /__control/reset | forgets statistics, records and fault switches |
| GET /__control/faults | the fault switches as JSON |
| POST /__control/faults | merges a JSON object into the switches (null removes one) |
| PUT or POST /__control/pac/<name> | stores the body as PAC script <name> (served at /pac/<name>) |
| DELETE /__control/pac/<name> | removes a stored PAC script |

Generic fault switches: "fail_next" (count) with "fail_status" (default 503)
and "fail_body"; "drop_next" (count: close without an answer); "halfclose_next"
(count: answer "100 Continue" with the header "X-Vx-Halfclosed: 1", end our
side, read up to 1 MiB of the body and reset, so that a client still sending
fails in its send); "delay_ms" (every answer); "close_connections" (true: no
keep-alive).

Tab-separated statistics, one item per line:
    requests <n> / connections <n> / tls_failures <n>
    path <path> <n> / port <client port> / counter <name> <n>
    record <index> <connection> <client port> <method> <target> <body length> <body sha256> <content type>
"""

import json

from .generic import PAC_NAME, bytes_text
from .routing import Response


def stats(request, state):
    snap = state.snapshot()
    if request.arg("format") != "tsv":
        return Response.json(snap)
    lines = ["requests\t%d" % snap["requests"],
             "connections\t%d" % snap["connections"],
             "tls_failures\t%d" % snap["tls_failures"]]
    lines += ["path\t%s\t%d" % (p, n) for p, n in sorted(snap["paths"].items())]
    lines += ["port\t%d" % p for p in snap["client_ports"]]
    lines += ["counter\t%s\t%d" % (k, n) for k, n in sorted(snap["counters"].items())]
    for r in snap["records"]:
        lines.append("\t".join(str(v) for v in (
            "record", r["index"], r["connection"], r["client_port"], r["method"],
            r["target"], r["body_length"], r["body_sha256"], r["content_type"])))
    return Response(200, "\n".join(lines) + "\n", "text/tab-separated-values")


def requests(request, state):
    last = request.int_arg("last", 0)
    with state.lock:
        records = list(state.records)
    if last > 0:
        records = records[-last:]
    out = []
    for r in records:
        item = {k: v for k, v in r.items() if k != "body"}
        item["headers"] = [[k, v] for k, v in r["headers"]]
        item.update(bytes_text(r["body"], "body"))
        out.append(item)
    return Response.json(out)


def reset(request, state):
    state.reset()
    return Response(200, "reset\n")


def faults(request, state):
    if request.method == "GET":
        return Response.json(state.fault_switches())
    try:
        changes = json.loads(request.body or b"{}")
    except ValueError as err:
        return Response(400, "faults need a JSON object: %s\n" % err)
    if not isinstance(changes, dict):
        return Response(400, "faults need a JSON object\n")
    return Response.json(state.set_faults(changes))


def pac_script(request, state):
    name = request.match.group(1)
    with state.lock:
        if request.method == "DELETE":
            found = state.pac_scripts.pop(name, None) is not None
            return Response(200 if found else 404, "deleted\n" if found else "not found\n")
        state.pac_scripts[name] = request.body.decode("utf-8")
    return Response(200, "stored\n")


def register(router):
    router.add(r"/__control/stats", stats, methods=["GET"], counted=False)
    router.add(r"/__control/requests", requests, methods=["GET"], counted=False)
    router.add(r"/__control/reset", reset, methods=["POST"], counted=False)
    router.add(r"/__control/faults", faults, methods=["GET", "POST"], counted=False)
    router.add(r"/__control/pac/(%s)" % PAC_NAME, pac_script,
               methods=["PUT", "POST", "DELETE"], counted=False)
    router.add(r"/__control/.*", lambda request, state: Response(404, "no such control path\n"),
               counted=False)
