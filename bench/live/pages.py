#!/usr/bin/env python3
"""The live benchmark's pages, generated and served on loopback.

  pages.py serve        serves S, M, L and XL on three ports and prints one JSON
                        line: {"ports": [P1, P2, P3], "pages": {...}}

Every page is at http://127.0.0.1:P1/NAME.html, and its living form, with one line
rewritten every 500 ms, at NAME-living.html. Its frames come from three
origins: 127.0.0.1:P1 (same origin), 127.0.0.1:P2 (another origin of the same
site, which stays in the page's process) and localhost:P3 (another site, which
runs in a process of its own). Every frame has an address of its own, so a
frame can be matched to its owner element by address.
"""

import http.server
import json
import socketserver
import sys
import threading

# name: (elements in the whole page, bytes in the whole page, frame layout)
SIZES = {
    "S": (12, 1_500, "two"),
    "M": (1_000, 100_000, "three"),
    "L": (10_000, 1_000_000, "ten"),
    "XL": (100_000, 10_000_000, "ten"),
}

# Frame layouts: (frame, origin, children). Origins: "same", "other" (same
# site, other port), "site" (cross-site).
LAYOUTS = {
    "two": [("a", "same", []), ("b", "other", [])],
    "three": [("a", "same", []), ("b", "other", []), ("c", "site", [])],
    "ten": [
        ("a", "same", [("a1", "same", [("a2", "other", [])])]),
        ("b", "other", [("b1", "same", [])]),
        ("c", "site", [("c1", "site", [])]),
        ("d", "same", []),
        ("e", "other", []),
        ("f", "same", []),
    ],
}

WORDS = ("alpha beta gamma delta café naïve 中文字符 Ελληνικά über straße "
         "epsilon zeta eta theta iota kappa lambda résumé ñandú 日本語 😀 omicron").split()


def words(seed, count):
    return " ".join(WORDS[(seed * 7 + i * 3) % len(WORDS)] for i in range(count))


def blocks(name, elements, size):
    """Body content of about `elements` elements and `size` bytes."""
    # One block is 8 elements: div, h3, p, b, a, ul, li, li.
    count = max(1, elements // 8)
    fixed = 150
    per_block = max(0, size // count - fixed)
    n_words = max(1, per_block // 7)
    out = []
    for k in range(count):
        text = words(k, n_words)
        half = len(text) // 2
        out.append(
            f'<div class="b" id="{name}-{k}"><h3>Section {k}</h3>'
            f"<p>{text[:half]} <b>bold {k}</b> <a href=\"#{name}-{k}\">link</a></p>"
            f"<ul><li>{text[half:]}</li><li>item {k}</li></ul></div>\n"
        )
    return "".join(out)


def origin_url(origin, ports):
    p1, p2, p3 = ports
    return {"same": f"http://127.0.0.1:{p1}", "other": f"http://127.0.0.1:{p2}",
            "site": f"http://localhost:{p3}"}[origin]


# A living page: one line near its top rewritten every 500 ms, as a clock does.
CLOCK = ("<p id=\"clock\">0</p><script>let ticks = 0; setInterval(() => "
         "document.getElementById('clock').textContent = 'tick ' + ++ticks, 500);</script>\n")


def document(title, body, frames, ports, page, living=False):
    frame_tags = "".join(
        f'<iframe src="{origin_url(origin, ports)}/{page}/{name}.html" width="300" height="150"></iframe>\n'
        for name, origin, _ in frames
    )
    return (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        f"<title>{title}</title>\n<style>.b {{ margin: 2px }} .hidden {{ display: none }}</style>\n"
        "</head>\n<body>\n"
        f"<h1>{title}</h1>\n<p class=\"hidden\">not rendered, so not in the text</p>\n"
        + (CLOCK if living else "") +
        f"{frame_tags}{body}"
        # The served source and the live document differ by this element.
        "<script>document.body.appendChild(document.createElement('p')).textContent = "
        "'added by script \\u00e9';</script>\n"
        "</body></html>\n"
    )


def build(ports):
    """Path -> bytes for every page and frame, and a summary of each page."""
    files, summary = {}, {}
    for page, (elements, size, layout) in SIZES.items():
        frames = LAYOUTS[layout]
        total_frames = 0

        def add_frames(items):
            nonlocal total_frames
            for name, _, children in items:
                total_frames += 1
                # Each frame holds about 1 % of the page.
                body = blocks(f"{page}{name}", max(8, elements // 100), max(400, size // 100))
                html = document(f"{page} frame {name}", body, children, ports, page)
                files[f"/{page}/{name}.html"] = html.encode("utf-8")
                add_frames(children)

        add_frames(frames)
        share = 1 - total_frames / 100
        body = blocks(page, int(elements * share), int(size * share))
        html = document(f"Tarnwick bench {page}", body, frames, ports, page)
        files[f"/{page}.html"] = html.encode("utf-8")
        living = document(f"Tarnwick bench {page} living", body, frames, ports, page, living=True)
        files[f"/{page}-living.html"] = living.encode("utf-8")
        summary[f"{page}-living"] = {"url": f"http://127.0.0.1:{ports[0]}/{page}-living.html",
                                     "title": f"Tarnwick bench {page} living"}
        summary[page] = {
            "url": f"http://127.0.0.1:{ports[0]}/{page}.html",
            "title": f"Tarnwick bench {page}",
            "frames": total_frames,
            "bytes": sum(len(v) for k, v in files.items() if k == f"/{page}.html" or k.startswith(f"/{page}/")),
            "elements": sum(v.count(b"<") - v.count(b"</") - v.count(b"<!") for k, v in files.items()
                            if k == f"/{page}.html" or k.startswith(f"/{page}/")),
        }
    return files, summary


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve():
    servers = [Server(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler) for _ in range(3)]
    ports = [s.server_address[1] for s in servers]
    files, summary = build(ports)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = files.get(self.path.split("?")[0].split("#")[0])
            if body is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    for s in servers:
        s.RequestHandlerClass = Handler
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"ports": ports, "pages": summary}), flush=True)
    # Serves until standard input closes or the process is ended.
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    if sys.argv[1:] != ["serve"]:
        sys.exit(__doc__)
    serve()
