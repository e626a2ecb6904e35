#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the workspace page loaded, and the whole process
tree's proportional memory (PSS) after 10 s idle, for VELLORA and for a minimal Qt web view that
shows the same page, in an equal window (1600 x 960 on a 1920 x 1080 screen) with an equal web
profile on disk. Each round starts each program twice in fresh folders: a first start (an empty
profile) and a warm one (the profile the first left). Rounds alternate which program goes first;
the figures are medians."""
import http.server
import os
import signal
import socketserver
import subprocess
import sys
import threading
import time

PAGE = b"""<!doctype html><title>Workspace</title><h1>Workspace</h1>
<script>addEventListener('load', () => fetch('/loaded', {cache: 'no-store'}));</script>"""

loaded = threading.Event()
connections = 0  # opened to the page server, for the run going on
connections_lock = threading.Lock()
requests = []  # (time, path) of the run going on


class Handler(http.server.BaseHTTPRequestHandler):
    # Headers and body leave in separate writes: without this the body can wait for the client's
    # delayed acknowledgement (up to 200 ms), and the program, which makes more requests than the
    # floor before the page is loaded, meets that wait more often.
    disable_nagle_algorithm = True
    # Connections stay open between requests, as a web server keeps them.
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        global connections
        with connections_lock:
            connections += 1

    def do_GET(self):
        with connections_lock:
            requests.append((time.monotonic(), self.path))
        if self.path.startswith("/loaded"):
            loaded.set()
        body = PAGE if self.path == "/" else b""
        self.send_response(200)
        self.send_header("content-type", "text/html")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # The start page's check.
    def do_HEAD(self):
        with connections_lock:
            requests.append((time.monotonic(), "HEAD " + self.path))
        self.send_response(200)
        self.send_header("content-type", "text/html")
        self.send_header("content-length", str(len(PAGE)))
        self.end_headers()

    def log_message(self, *args):
        pass


def tree(pid):
    pids = [pid]
    for p in list(pids):
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    i = 0
    while i < len(pids):
        try:
            with open(f"/proc/{pids[i]}/task/{pids[i]}/children") as f:
                for c in f.read().split():
                    if int(c) not in pids:
                        pids.append(int(c))
        except OSError:
            pass
        i += 1
    return pids


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(command, env, idle):
    global connections
    loaded.clear()
    with connections_lock:
        connections = 0
        requests.clear()
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    ok = loaded.wait(60)
    elapsed = time.monotonic() - start
    with connections_lock:
        opened = connections
        # Phases: until the first request of the page (the start page's check, or the page itself),
        # until the workspace page itself is asked for (the last GET of "/"), until it reports
        # itself loaded.
        firsts = [t - start for t, path in requests if path in ("/", "HEAD /")]
        pages = [t - start for t, path in requests if path == "/"]
        phases = (firsts[0] if firsts else 0, pages[-1] if pages else 0, elapsed)
    time.sleep(idle)
    memory = pss_kib(proc.pid)
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    if not ok:
        raise SystemExit(f"{command[0]}: the page never loaded")
    return elapsed, memory, opened, phases


def main():
    vellora, floor, runs, idle = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    env = dict(os.environ)
    if os.geteuid() == 0:
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = (env.get("QTWEBENGINE_CHROMIUM_FLAGS", "") + " --no-sandbox").strip()
    results = {(name, start): [] for name in ("vellora", "floor") for start in ("first", "warm")}
    programs = [("vellora", [vellora, "--url", url]), ("floor", [floor, url])]
    for i in range(runs):
        for name, command in programs if i % 2 == 0 else programs[::-1]:
            run_env = dict(env)
            home = f"{env['BENCH_ROOT']}/{name}-{i}"
            for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                             ("HOME", "home")):
                os.makedirs(f"{home}/{sub}", exist_ok=True)
                run_env[var] = f"{home}/{sub}"
            for start in ("first", "warm"):
                results[(name, start)].append(one_run(command, run_env, idle))
    median = lambda xs: (sorted(xs)[(len(xs) - 1) // 2] + sorted(xs)[len(xs) // 2]) / 2
    print(f"rounds: {runs}, alternating; idle {idle:.0f} s before the memory reading; load "
          f"{open('/proc/loadavg').read().split()[0]}")
    for start in ("first", "warm"):
        v, f = results[("vellora", start)], results[("floor", start)]
        t_v, t_f = median([r[0] for r in v]), median([r[0] for r in f])
        m_v, m_f = median([r[1] for r in v]), median([r[1] for r in f])
        print(f"{start} start, time to workspace page loaded (median): vellora {t_v*1000:.0f} ms, "
              f"floor {t_f*1000:.0f} ms, ratio {t_v/t_f:.2f}")
        print(f"{start} start, process tree PSS after idle (median): vellora {m_v/1024:.1f} MiB, "
              f"floor {m_f/1024:.1f} MiB, difference {(m_v-m_f)/1024:+.1f} MiB")
        for name, runs_of in (("vellora", v), ("floor", f)):
            first_ask = median([r[3][0] for r in runs_of])
            page_ask = median([r[3][1] for r in runs_of])
            print(f"  {name}, medians: first request {first_ask*1000:.0f} ms, workspace page asked for "
                  f"{page_ask*1000:.0f} ms, loaded {median([r[0] for r in runs_of])*1000:.0f} ms")
            print(f"  {name}: " + ", ".join(f"{t*1000:.0f} ms / {m/1024:.1f} MiB / {c} conn."
                                            for t, m, c, _ in runs_of))

if __name__ == "__main__":
    main()
