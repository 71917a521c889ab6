#!/usr/bin/env python3
"""Runs the benchmark suite and its peers on the same files and PCs, and
prints one table: operation, ours, peer, ratio; and the peak memory (RSS).

Usage: report.py ROOT BUILD_DIR

ROOT is the checkout, BUILD_DIR the build tree in which scripts/bench built
vantor-bench, vantor-bench-tool, the Go peers' program and the fixtures.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time

ROOT, BUILD = sys.argv[1], sys.argv[2]
BIN = os.path.join(BUILD, "bench", "suite")
OURS = os.path.join(BIN, "vantor-bench")
TOOL = os.path.join(BIN, "vantor-bench-tool")
PEERS = os.path.join(BIN, "peers")
LARGE = os.path.join(ROOT, "_fixtures", "large", "largeprog")
GOCMD = os.path.join(ROOT, "_fixtures", "gocmd")
NPCS = 1000
MIN_TIME = os.environ.get("VANTOR_BENCH_MIN_TIME", "0.5")  # seconds per benchmark
REPS = int(os.environ.get("VANTOR_BENCH_REPS", "7"))      # runs of each whole command
GDB_ROUNDS = int(os.environ.get("VANTOR_BENCH_GDB_ROUNDS", "300"))
# Runs of each benchmark, ours and Go's; the median goes into the table.
COUNT = int(os.environ.get("VANTOR_BENCH_COUNT", "3"))

rows = []     # (section, operation, ours_ns, peer, peer_ns)
memory = []   # (operation, ours_kb, peer, peer_kb)
notes = []


STARTED = time.time()


def log(msg):
    print("[%3.0f s] %s" % (time.time() - STARTED, msg), file=sys.stderr, flush=True)


TIMEOUT = 300  # seconds for any one command: a hang ends the run with a message


def run(cmd, env=None, stdout=subprocess.PIPE):
    r = subprocess.run(cmd, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
    if r.returncode != 0:
        sys.exit("bench: %s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stderr[-4000:]))
    return r.stdout


def timed(cmd, reps=REPS, stdin_path=None, check_out=None):
    """Median wall time (ns) of reps runs of cmd, output to /dev/null (or
    handed to check_out, on the first run only)."""
    times = []
    for i in range(reps):
        stdin = open(stdin_path) if stdin_path else subprocess.DEVNULL
        check = check_out if i == 0 else None
        start = time.perf_counter_ns()
        r = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE if check else subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, text=True, timeout=TIMEOUT)
        elapsed = time.perf_counter_ns() - start
        if stdin_path:
            stdin.close()
        if r.returncode != 0:
            sys.exit("bench: %s failed with status %d" % (" ".join(cmd), r.returncode))
        if check:
            check(r.stdout)
        times.append(elapsed)
    return statistics.median(times)


def peak_rss(cmd, stdin_path=None):
    """Peak resident set (KB) of one run of cmd, as /usr/bin/time reports it
    (a child forked from this interpreter would count the interpreter's own
    pages)."""
    out = os.path.join(BIN, "inputs", "rss.txt")
    stdin = open(stdin_path) if stdin_path else subprocess.DEVNULL
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + cmd, stdin=stdin,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
    if stdin_path:
        stdin.close()
    if r.returncode != 0:
        sys.exit("bench: %s failed with status %d" % (" ".join(cmd), r.returncode))
    with open(out) as f:
        return int(f.read().split()[-1])


def inputs(exe):
    name = os.path.basename(exe)
    d = os.path.join(BIN, "inputs", name)
    os.makedirs(d, exist_ok=True)
    pcs, lines = os.path.join(d, "pcs.txt"), os.path.join(d, "lines.txt")
    run([PEERS, "-exe", exe, "-n", str(NPCS), "-pcs", pcs, "-lines", lines, "gen"])
    return pcs, lines


def ours_bench(exe, pcs, lines, pattern):
    out = os.path.join(BIN, "inputs", os.path.basename(exe), "ours.json")
    env = dict(os.environ, VANTOR_BENCH_EXE=exe, VANTOR_BENCH_PCS=pcs, VANTOR_BENCH_LINES=lines)
    run([OURS, "--benchmark_filter=" + pattern, "--benchmark_min_time=" + MIN_TIME,
         "--benchmark_repetitions=%d" % COUNT, "--benchmark_format=json", "--benchmark_out=" + out],
        env=env, stdout=subprocess.DEVNULL)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    with open(out) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            times.setdefault(b["run_name"], []).append(b["real_time"] * scale[b["time_unit"]])
    return {name: statistics.median(t) for name, t in times.items()}


def peers_bench(exe, pcs, lines):
    out = run([PEERS, "-exe", exe, "-pcs", pcs, "-lines", lines,
               "-test.benchtime=%ss" % MIN_TIME, "-count", str(COUNT), "bench"])
    result = {}
    for line in out.splitlines():
        name, _n, ns, _bytes, _allocs = line.split("\t")
        result[name] = float(ns)
    return result


# Our benchmark, its label, and the Go peer's benchmark (or None).
STATIC = [
    ("BM_Load_ELFSections", "load: ELF image, the sections read", "Load/ELFSections"),
    ("BM_Load_DebugFrame", "load: .debug_frame parse", None),
    ("BM_Load_DebugLineUnits", "load: .debug_line, all unit headers", "Load/DebugLineUnits"),
    ("BM_Load_DebugLineRows", "load: .debug_line, every row (PC index)", "Load/DebugLineRows"),
    ("BM_Load_GoSymbolTable", "load: Go symbol table", "Load/GoSymbolTable"),
    ("BM_Load_All", "load: all of it, as the attach does", "Load/All"),
    ("BM_Frame_FDEForPC", "FDEForPC", None),
    ("BM_Frame_ReturnAddressOffset", "ReturnAddressOffset", None),
    ("BM_Frame_FDEAndReturnAddress", "LookupFDE + ReturnAddressOffset", "cpp:BM_Peer_LibdwCFI"),
    ("BM_DebugLine_LocationInfoForPC", "LocationInfoForPC (.debug_line)", "DebugLine/LocationInfoForPC"),
    ("BM_DebugLine_NextLocAfterPC", "NextLocAfterPC (.debug_line)", "DebugLine/NextLocAfterPC"),
    ("BM_GoSym_PCToLine", "Go table PC-to-line", "GoSym/PCToLine"),
    ("BM_GoSym_LineToPC", "Go table line-to-PC", "GoSym/LineToPC"),
    ("BM_GoSym_LookupFunc", "Go table function by name", "GoSym/LookupFunc"),
]
GO_PEER = {
    "Load/ELFSections": "Go debug/elf",
    "Load/DebugLineUnits": "Go debug/dwarf",
    "Load/DebugLineRows": "Go debug/dwarf",
    "Load/GoSymbolTable": "Go debug/gosym",
    "Load/All": "Go elf+dwarf+gosym",
    "DebugLine/LocationInfoForPC": "Go dwarf LineReader",
    "DebugLine/NextLocAfterPC": "Go dwarf LineReader",
    "GoSym/PCToLine": "Go debug/gosym",
    "GoSym/LineToPC": "Go debug/gosym",
    "GoSym/LookupFunc": "Go debug/gosym",
    "EvalSymbol/Missing": "Go debug/dwarf walk",
    "cpp:BM_Peer_LibdwCFI": "libdw dwarf_cfi_addrframe",
}


def peer_time(peer, ours, go):
    """The peer's figure: from our own benchmark binary (peers written in
    C++ against their library) or from the Go peers' program."""
    if peer is None:
        return None
    if peer.startswith("cpp:"):
        return ours.get(peer[4:])
    return go.get(peer)


def static_section(exe):
    name = os.path.basename(exe)
    log("== %s: inputs, our benchmarks, Go peers" % name)
    pcs, lines = inputs(exe)
    ours = ours_bench(exe, pcs, lines, "^BM_(Load|Frame|DebugLine|GoSym|Peer)_")
    go = peers_bench(exe, pcs, lines)
    for bm, label, peer in STATIC:
        if bm not in ours:
            notes.append("%s: %s did not run" % (name, bm))
            continue
        rows.append((name, label, ours[bm], GO_PEER.get(peer, "-"), peer_time(peer, ours, go)))

    log("== %s: batch PC-to-line (%d PCs, whole command)" % (name, NPCS))
    ref = {}

    def locations(text):
        # addr2line writes "./name" for a name relative to a unit's "." directory.
        return [l.split(" ")[0].removeprefix("./") for l in text.splitlines()]

    def keep(text):
        ref["addr2line"] = locations(text)

    def compare(tool):
        def check(text):
            got = locations(text)
            same = sum(1 for a, b in zip(got, ref["addr2line"]) if a == b)
            if same != len(ref["addr2line"]):
                notes.append("%s: %s agrees with addr2line on %d of %d PCs" % (name, tool, same, len(ref["addr2line"])))
        return check

    a2l = ["addr2line", "-e", exe]
    # One location a PC, as addr2line without -i gives it.
    sym = ["llvm-symbolizer", "--obj=" + exe, "--output-style=GNU", "--functions=none", "--no-inlines"]
    ours_cmd = [TOOL, "pc2line", exe, pcs]
    go_cmd = [PEERS, "-exe", exe, "-pcs", pcs, "pc2line"]
    a2l_ns = timed(a2l, stdin_path=pcs, check_out=keep)
    ours_ns = timed(ours_cmd, check_out=compare("vantor"))
    sym_ns = timed(sym, stdin_path=pcs, check_out=compare("llvm-symbolizer"))
    go_ns = timed(go_cmd, check_out=compare("Go debug/dwarf"))
    label = "PC-to-line batch, %d PCs (process)" % NPCS
    ours_kb = peak_rss(ours_cmd)
    for peer, ns, kb in (("addr2line", a2l_ns, peak_rss(a2l, pcs)), ("llvm-symbolizer", sym_ns, peak_rss(sym, pcs)),
                         ("Go dwarf LineReader", go_ns, peak_rss(go_cmd))):
        rows.append((name, label, ours_ns, peer, ns))
        memory.append(("%s: %s" % (name, label), ours_kb, peer, kb))

    log("== %s: peak memory of the load" % name)
    memory.append(("%s: load, all of it" % name, peak_rss([TOOL, "load", exe]), "Go elf+dwarf+gosym",
                   peak_rss([PEERS, "-exe", exe, "load"])))
    return pcs, lines


def _die_with_parent():
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Fixture:
    """The large fixture running, for gdb; killed and reaped on exit (and
    killed by the kernel should this program die first)."""

    def __init__(self, *args):
        self.p = subprocess.Popen([LARGE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, preexec_fn=_die_with_parent)
        if self.p.stdout.readline() != "ready\n":
            self.close()
            sys.exit("bench: the large fixture did not start")

    def close(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def tick_entry():
    for line in run(["nm", LARGE]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "main.tick":
            return int(parts[0], 16)
    sys.exit("bench: no main.tick in " + LARGE)


def gdb_rounds(pid, addr, rounds, second):
    """Time per round of gdb making `rounds` rounds of `continue` + second
    from a breakpoint at addr, timed inside gdb around the loop (attach and
    load left out); the median of three runs."""
    script = os.path.join(BIN, "inputs", "rounds-%s.gdb" % second)
    with open(script, "w") as f:
        f.write("set pagination off\nset confirm off\nbreak *%#x\n"
                "python import time; t0 = time.perf_counter()\n"
                "set $i = 0\nwhile $i < %d\n  continue\n  %s\n  set $i = $i + 1\nend\n"
                "python print('vantor-elapsed %%d' %% int((time.perf_counter() - t0) * 1e9))\n"
                % (addr, rounds, second))
    per_round = []
    for _ in range(3):
        r = subprocess.run(["gdb", "-nx", "-batch", "-p", str(pid), "-x", script], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=TIMEOUT)
        hits = r.stdout.count("hit Breakpoint 1")
        elapsed = [l for l in r.stdout.splitlines() if l.startswith("vantor-elapsed ")]
        if r.returncode != 0 or hits < rounds or not elapsed:
            sys.exit("bench: gdb made %d of %d rounds of continue + %s (status %d)" % (
                hits, rounds, second, r.returncode))
        per_round.append(int(elapsed[-1].split()[1]) / rounds)
    return statistics.median(per_round)


def process_section(pcs, lines):
    name = os.path.basename(LARGE)
    log("== %s: process operations, ours" % name)
    ours = ours_bench(LARGE, pcs, lines, "^BM_Process_")
    go = peers_bench_eval(pcs, lines)

    def have(bm):
        if bm in ours:
            return True
        notes.append("%s: not measured (the operation is not in the library yet)" % bm)
        return False

    log("== %s: process operations, gdb" % name)
    with Fixture() as fx:
        gdb_cmd = ["gdb", "-nx", "-batch", "-p", str(fx.p.pid), "-ex", "info line *$pc"]
        tool_cmd = [TOOL, "attach", str(fx.p.pid)]
        gdb_attach, gdb_kb = timed(gdb_cmd), peak_rss(gdb_cmd)
        tool_attach, tool_kb = timed(tool_cmd), peak_rss(tool_cmd)
    addr = tick_entry()
    with Fixture("0") as fx:
        step = gdb_rounds(fx.p.pid, addr, GDB_ROUNDS, "stepi")
        nxt = gdb_rounds(fx.p.pid, addr, GDB_ROUNDS, "next")

    rows.append((name, "attach + load + detach (process)", tool_attach, "gdb -batch -p", gdb_attach))
    memory.append(("%s: attach + load" % name, tool_kb, "gdb -batch -p", gdb_kb))
    if have("BM_Process_LoadInformation"):
        rows.append((name, "load: LoadInformation of the live process", ours["BM_Process_LoadInformation"],
                     GO_PEER["Load/All"], go.get("Load/All")))
    if have("BM_Process_AttachLoad"):
        rows.append((name, "attach + load (in process)", ours["BM_Process_AttachLoad"], "-", None))
    if have("BM_Process_BreakpointRoundTrip"):
        rows.append((name, "breakpoint round trip: continue to hit, step off",
                     ours["BM_Process_BreakpointRoundTrip"], "gdb continue+stepi", step))
    if have("BM_Process_BreakpointNext"):
        rows.append((name, "continue to hit, then Next", ours["BM_Process_BreakpointNext"],
                     "gdb continue+next", nxt))
    if have("BM_Process_Next"):
        rows.append((name, "one Next, stop to stop", ours["BM_Process_Next"], "-", None))
    if have("BM_Process_EvalSymbolMissing"):
        rows.append((name, "EvalSymbol of a missing name (whole walk)", ours["BM_Process_EvalSymbolMissing"],
                     GO_PEER["EvalSymbol/Missing"], go.get("EvalSymbol/Missing")))


def peers_bench_eval(pcs, lines):
    out = {}
    for only in ("EvalSymbol", "Load/All"):
        got = run([PEERS, "-exe", LARGE, "-pcs", pcs, "-lines", lines, "-only", only,
                   "-test.benchtime=%ss" % MIN_TIME, "-count", str(COUNT), "bench"])
        out.update({l.split("\t")[0]: float(l.split("\t")[2]) for l in got.splitlines()})
    return out


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return "%.3g %s" % (ns / div, unit)
    return "%.3g ns" % ns


def verdict(ours, peer):
    if not peer:
        return "-", ""
    r = ours / peer
    return "%.3g" % r, ("faster" if r < 0.95 else "SLOWER" if r > 1.05 else "even")


def table(headers, body):
    widths = [max(len(str(r[i])) for r in [headers] + body) for i in range(len(headers))]
    line = "  ".join("-" * w for w in widths)
    out = ["  ".join(str(h).ljust(w) for h, w in zip(headers, widths)), line]
    out += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in body]
    return "\n".join(out)


def main():
    load_before = os.getloadavg()[0]
    for exe in (LARGE, GOCMD):
        if not os.path.exists(exe):
            sys.exit("bench: %s is missing (build target large_fixtures)" % exe)
    pcs, lines = static_section(LARGE)
    static_section(GOCMD)
    process_section(pcs, lines)

    body = []
    for exe, op, ours, peer, peer_ns in rows:
        r, v = verdict(ours, peer_ns)
        body.append([exe, op, fmt_time(ours), peer, fmt_time(peer_ns), r, v])
    print(table(["executable", "operation", "ours", "peer", "peer's", "ours/peer", ""], body))
    print()
    mbody = []
    for op, ours, peer, peer_kb in memory:
        r, v = verdict(ours, peer_kb)
        mbody.append([op, "%.1f MB" % (ours / 1024), peer, "%.1f MB" % (peer_kb / 1024), r,
                      v.replace("faster", "smaller").replace("SLOWER", "LARGER")])
    print(table(["peak RSS", "ours", "peer", "peer's", "ours/peer", ""], mbody))
    print()
    print("Times: median of %d runs of each benchmark, Google Benchmark real time per operation (ours," % COUNT)
    print("libdw) and testing.Benchmark ns/op (Go); median wall time of %d runs for whole commands" % REPS)
    print("(process); gdb: %d rounds timed inside gdb around its loop, median of 3 runs, per round." % GDB_ROUNDS)
    print("ours/peer below 1: we are faster.")
    for n in dict.fromkeys(notes):
        print("note: " + n)
    print("Load average %.1f at the start, %.1f at the end, on %d CPUs: other work on the machine" % (
        load_before, os.getloadavg()[0], os.cpu_count()))
    print("makes every figure slower and noisier, the process rows (wake-ups) most.")
    print("total %.0f s" % (time.time() - STARTED))


if __name__ == "__main__":
    main()
