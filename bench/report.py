#!/usr/bin/env python3
"""Prints the benchmarks' results as one table: each figure beside its floor measured in the
same run, their ratio, the target and whether the figure is within it.

    report.py RESULTS_FOLDER

The folder holds Google Benchmark JSON files, one per executable and run: NAME.K.json for
the K-th run of a benchmark that scripts/bench repeats, NAME.json for one that runs once.
Over the runs every column shows the median and, in brackets, the range (lowest-highest).
A ratio is taken within each run (ours over that run's floor) before the median is taken.
Verdicts use the median ratio. Used by scripts/bench."""

import glob
import json
import os
import re
import statistics
import sys
from collections import Counter, defaultdict

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


# What Google Benchmark adds to a name for how it ran, not what it measured.
HOW_IT_RAN = re.compile(r"/(iterations:\d+|repeats:\d+|threads:\d+|min_time:[^/]+|min_warmup_time:[^/]+|manual_time|real_time|process_time)")


def load_runs(folder, name):
    """One {benchmark name: entry} per run of the executable NAME, in run order."""
    paths = glob.glob(os.path.join(folder, name + ".json"))
    numbered = glob.glob(os.path.join(folder, name + ".*.json"))
    numbered = [p for p in numbered if re.fullmatch(re.escape(name) + r"\.\d+\.json", os.path.basename(p))]
    paths += sorted(numbered, key=lambda p: int(p.rsplit(".", 2)[1]))
    runs = []
    for path in paths:
        try:
            with open(path) as f:
                entries = json.load(f).get("benchmarks", [])
        except (OSError, ValueError):
            continue
        runs.append({HOW_IT_RAN.sub("", b["name"]): b for b in entries if b.get("run_type", "iteration") == "iteration"})
    return runs


def ok(b):
    return b is not None and not b.get("error_occurred")


def why(entries):
    """Why a figure has no value: the first error among the runs, or that it never ran."""
    for b in entries:
        if b is not None and b.get("error_occurred"):
            text = (b.get("error_message") or "").strip().splitlines()
            return "error: " + (text[0] if text else "?")
    return "not run"


class Unit:
    """How a figure's numbers are written: a number format and a unit after them."""

    def __init__(self, fmt, unit):
        self.fmt, self.unit = fmt, unit

    def __call__(self, v):
        return self.fmt(v) + self.unit


def spread(values, unit):
    """The median and the range of the runs' values: '12.3 us [11.0-14.1]'."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return unit(values[0])
    return "%s [%s-%s]" % (unit(statistics.median(values)), unit.fmt(min(values)), unit.fmt(max(values)))


def significant(v):
    return "%.3g" % v if v < 100 else "%.0f" % v


us = Unit(significant, " us")
times = Unit(lambda v: "%.2f" % v, "x")
ms = Unit(lambda v: "%.1f" % v, " ms")
pct = Unit(lambda v: "%.2f" % v, " %")
mib = Unit(lambda v: "%.1f" % v, " MiB")
count = Unit(lambda v: "%.0f" % v, "")


rows = []  # (figure, ours, floor, ratio, target, verdict)
notes = []  # lines under the table


def row(figure, ours="", floor="", ratio="", target="", verdict=""):
    rows.append((figure, ours, floor, ratio, target, verdict))


def judged(figure, ours, floor, ratios, limit, fmt_value, strict=False, floor_is=""):
    """A row whose verdict compares the median ratio with `limit` (<=, or < when strict);
    `floor_is` names the floor after its value."""
    median = statistics.median(ratios)
    within = median < limit if strict else median <= limit
    floor_text = spread(floor, fmt_value) + (" (%s)" % floor_is if floor_is else "")
    row(figure, spread(ours, fmt_value), floor_text, spread(ratios, times),
        ("< " if strict else "<= ") + times(limit), "within" if within else "OVER")


# --- request path: bench_roundtrip --------------------------------------------------------------

PATH_FIGURES = (
    ("BM_HelperSide_Sequential", "helper side (blocking client), sequential", 1.2),
    ("BM_HelperSide_InFlight16", "helper side (blocking client), 16 in flight", 1.2),
    ("BM_WholePath_Sequential", "whole path (phone library), sequential", 2.0),
    ("BM_WholePath_InFlight16", "whole path (phone library), 16 in flight", 2.0),
    ("BM_PhoneToEcho_Sequential", "phone library -> echo, sequential", None),
    ("BM_PhoneToEcho_InFlight16", "phone library -> echo, 16 in flight", None),
)


def request_path(folder):
    runs = load_runs(folder, "bench_roundtrip")
    label = ""
    for name, figure, limit in PATH_FIGURES:
        entries = [r.get(name) for r in runs]
        good = [b for b in entries if ok(b)]
        if not good:
            row("p50 latency: " + figure, why(entries))
            continue
        label = label or good[0].get("label", "")
        ours = [b["ours_p50_us"] for b in good]
        floor = [b["floor_p50_us"] for b in good]
        ratios = [b["ratio_p50"] for b in good]
        if limit is None:
            row("p50 latency: " + figure, spread(ours, us), spread(floor, us) + " (echo process)", spread(ratios, times))
        else:
            judged("p50 latency: " + figure, ours, floor, ratios, limit, us, floor_is="echo process")
        if all("ratio_p50_thread" in b for b in good):
            row("  p50 vs the echo as a thread of the bench (not judged)", "",
                spread([b["floor_thread_p50_us"] for b in good], us) + " (echo thread)",
                spread([b["ratio_p50_thread"] for b in good], times))
        row("  p99", spread([b["ours_p99_us"] for b in good], us), spread([b["floor_p99_us"] for b in good], us),
            spread([b["ours_p99_us"] / b["floor_p99_us"] for b in good], times))
        row("  CPU/request, both ends", spread([b["ours_cpu_us_per_req"] for b in good], us),
            spread([b["floor_cpu_us_per_req"] for b in good], us), spread([b["ratio_cpu"] for b in good], times))
        if all("ratio_cpu_thread" in b for b in good):
            row("  CPU/request vs the echo as a thread of the bench", "",
                spread([b["floor_thread_cpu_us_per_req"] for b in good], us) + " (echo thread)",
                spread([b["ratio_cpu_thread"] for b in good], times))
        threads = defaultdict(list)
        for b in good:
            for k, v in b.items():
                if k.startswith("helper_us_per_req_"):
                    threads[k[len("helper_us_per_req_"):]].append(v)
        if threads:
            top = sorted(threads.items(), key=lambda kv: -statistics.median(kv[1]))[:4]
            row("  helper CPU/request by thread", ", ".join("%s %.1f us" % (n, statistics.median(v)) for n, v in top))
        if all("ours_switches_per_req" in b for b in good):
            row("  context switches/request, both ends",
                spread([b["ours_switches_per_req"] for b in good], Unit(lambda v: "%.1f" % v, "")),
                spread([b["floor_switches_per_req"] for b in good], Unit(lambda v: "%.1f" % v, "")))
    if label:
        notes.append("request path: ours is the %s; the floor of every judged ratio is a blocking OpenSSL "
                     "client (in the benchmark's process) against a blocking OpenSSL TLS-PSK echo (TLS 1.2, 0xCCAC, "
                     "one frame per SSL_write) in a child process of its own, so that the floor's server, like the "
                     "helper, is a separate process (a switch between processes costs more than one between "
                     "threads). The rows 'vs the echo as a thread of the bench' use the same echo as a "
                     "thread of the benchmark's process, as measured before, and are not judged. Floor, ours and "
                     "the in-process echo alternate in chunks; the helper's pushes to the blocking client are "
                     "skipped, not timed. CPU/request adds the benchmark's getrusage and the server process's "
                     "threads (schedstat). With 16 in flight one blocking thread keeps the window full, so a p50 "
                     "is about 16 service times. 'phone library -> echo' sends to the child-process echo on both "
                     "sides. The phone library's asynchronous API costs two wakes per request that no helper "
                     "change removes" % label)
        if label.startswith("in-process"):
            notes.append("request path: ours ran in the benchmark's process here, so the echo-thread rows are the "
                         "like-for-like ones in this run")


def request_path_display(folder):
    """The helper side again with the helper's panel on a private Xvfb: the desktop form."""
    runs = load_runs(folder, "bench_roundtrip_display")
    for name, figure, limit in PATH_FIGURES[:2]:
        entries = [r.get(name) for r in runs]
        good = [b for b in entries if ok(b) and "with a display" in b.get("label", "")]
        title = "p50 latency with a display: " + figure
        if not good:
            row(title, why(entries) if not any(ok(b) for b in entries) else "not the real helper with a display")
            continue
        judged(title, [b["ours_p50_us"] for b in good], [b["floor_p50_us"] for b in good],
               [b["ratio_p50"] for b in good], limit, us, floor_is="echo process")
        row("  p99", spread([b["ours_p99_us"] for b in good], us), spread([b["floor_p99_us"] for b in good], us),
            spread([b["ours_p99_us"] / b["floor_p99_us"] for b in good], times))
        row("  CPU/request, both ends", spread([b["ours_cpu_us_per_req"] for b in good], us),
            spread([b["floor_cpu_us_per_req"] for b in good], us), spread([b["ratio_cpu"] for b in good], times))
        if all("ours_switches_per_req" in b for b in good):
            row("  context switches/request, both ends",
                spread([b["ours_switches_per_req"] for b in good], Unit(lambda v: "%.1f" % v, "")),
                spread([b["floor_switches_per_req"] for b in good], Unit(lambda v: "%.1f" % v, "")))
    if runs:
        notes.append("request path with a display: the same helper-side rows with the real helper's panel on a "
                     "private Xvfb with openbox (its model on Qt's main thread), against the same echo process")


def start_up(folder):
    runs = load_runs(folder, "bench_roundtrip")
    entries = [r.get("BM_HelperStart") for r in runs]
    good = [b for b in entries if ok(b)]
    if not good:
        row("start-up: spawn to \"control listener ready\"", why(entries))
        row("headless RSS after start-up (VmRSS)", why(entries))
        return
    started = [b["start_ms"] for b in good]
    spawned = [b["spawn_true_ms"] for b in good]
    row("start-up: spawn to \"control listener ready\"", spread(started, ms),
        spread(spawned, ms) + " (spawn /bin/true)", spread([a / b for a, b in zip(started, spawned)], times),
        "-", "(absolute)")
    rss = [b["rss_mib"] for b in good]
    # 16 MB = 16,000,000 bytes, the stricter reading of the target.
    median_bytes = statistics.median(rss) * 1048576
    row("headless RSS 1 s after start-up (VmRSS)", spread(rss, mib), "", "",
        "< 16 MB", "within" if median_bytes < 16e6 else "OVER")
    after = [r["BM_HelperResidentAfter"]["rss_mib"] for r in runs if ok(r.get("BM_HelperResidentAfter"))]
    if after:
        row("  RSS after the request benchmarks", spread(after, mib))
    suites = [b.get("suite_ccac", 1) for b in good]
    if not all(suites):
        notes.append("WARNING: the floor did not negotiate 0xCCAC (ECDHE-PSK-CHACHA20-POLY1305)")


# --- fan-out: bench_fanout ------------------------------------------------------------------------


FANOUT_FIGURES = (
    ("BM_LevelFanOut/phones:50/main_on_net:0", "main on own thread"),
    ("BM_LevelFanOut/phones:50/main_on_net:1", "main on network thread"),
)


def fanout(folder):
    runs = load_runs(folder, "bench_fanout")
    for name, how in FANOUT_FIGURES:
        entries = [r.get(name) for r in runs]
        good = [b for b in entries if ok(b)]
        figure = "fan-out, 50 phones x 50 levels/s, %s: CPU %% of a core" % how
        if not good:
            row(figure, why(entries))
            continue
        judged(figure, [b["ours_pct_core"] for b in good], [b["floor_pct_core"] for b in good],
               [b["ratio"] for b in good], 1.25, pct, floor_is="raw sender process")
        row("  CPU per push received (ratio above)", spread([b["ours_us_per_push"] for b in good], us),
            spread([b["floor_us_per_push"] for b in good], us))
        row("  pushes received per s (expected %.0f)" % good[0]["expected_per_s"],
            spread([b["ours_pushes_per_s"] for b in good], count),
            spread([b["floor_pushes_per_s"] for b in good], count))
        threads = defaultdict(list)
        for b in good:
            for k, v in b.items():
                if k.startswith("pct_"):
                    threads[k[4:]].append(v)
        if threads:
            top = sorted(threads.items(), key=lambda kv: -statistics.median(kv[1]))[:4]
            row("  ours by thread, % of a core", ", ".join("%s %.2f" % (n, statistics.median(v)) for n, v in top))
    notes.append("fan-out: ours is the model and real server in the benchmark's process, its main loop on a "
                 "thread of its own (as the helper runs it with a separate main thread) or on the network thread "
                 "(as a headless helper whose main loop shares the sockets' thread); the floor is one raw OpenSSL "
                 "sender in a child process on one epoll thread, encoding once per tick; the 50 readers are "
                 "phone-library clients in child processes, so each sender is a process apart from its readers; "
                 "the senders take turns")


# --- codec: bench_codec ---------------------------------------------------------------------------

CODEC_NAME = re.compile(r"^BM_(Encode|Decode)/([A-Za-z0-9_.-]+)/([A-Za-z0-9_.-]+)")


def seconds_of(b):
    return b["cpu_time"] * UNIT.get(b.get("time_unit", "ns"), 1e-9)


def codec(folder):
    runs = load_runs(folder, "bench_codec")
    # (op, document) -> per run: {library: seconds per operation}
    found = defaultdict(lambda: [dict() for _ in runs])
    for k, run in enumerate(runs):
        for name, b in run.items():
            m = CODEC_NAME.match(name)
            if m and ok(b) and not m.group(2).startswith("msg:"):
                found[(m.group(1), m.group(3))][k][m.group(2)] = seconds_of(b)
    paired = False
    for (op, document) in sorted(found, key=lambda key: (key[1], key[0])):
        ours, best, ratios, libraries = [], [], [], Counter()
        for per_run in found[(op, document)]:
            others = {lib: t for lib, t in per_run.items() if lib != "ours"}
            if "ours" not in per_run or not others:
                continue
            library = min(others, key=others.get)
            libraries[library] += 1
            ours.append(per_run["ours"] * 1e6)
            best.append(others[library] * 1e6)
            ratios.append(per_run["ours"] / others[library])
        if not ratios:
            continue
        paired = True
        others = set().union(*(per_run.keys() for per_run in found[(op, document)])) - {"ours"}
        figure = "codec: %s %s (vs fastest of %s)" % (op.lower(), document, "/".join(sorted(others)))
        floor_text = spread(best, us) + " (" + libraries.most_common(1)[0][0] + ")"
        if "windows" in document or "cover" in document:
            median = statistics.median(ratios)
            row(figure, spread(ours, us), floor_text, spread(ratios, times), "<= 2.00x",
                "within" if median <= 2.0 else "OVER")
        else:
            row(figure, spread(ours, us), floor_text, spread(ratios, times))
    if paired:
        return
    # Only our own codec is measured: its speed, without a floor.
    labels = {0: "ping", 1: "audio6", 2: "windows40", 3: "cover64k"}
    for op in ("Encode", "Decode"):
        for n, label in labels.items():
            entries = [r.get("BM_%s/msg:%d" % (op, n)) for r in runs]
            good = [b for b in entries if ok(b)]
            figure = "codec: %s %s (no other library)" % (op.lower(), label)
            if not good:
                row(figure, why(entries))
                continue
            row(figure, spread([seconds_of(b) * 1e6 for b in good], us), "-", "", "<= 2.00x" if n >= 2 else "",
                "no floor" if n >= 2 else "")


# --- windows: bench_windows -----------------------------------------------------------------------


def windows(folder):
    runs = load_runs(folder, "bench_windows")
    for count in (50, 100, 500):
        entries = [r.get("BM_WindowsGet/%d" % count) for r in runs]
        good = [b for b in entries if ok(b)]
        figure = "windowsGet, %d windows (vs pipelined xcb read)" % count
        if not good:
            row(figure, why(entries))
            continue
        ours = [b["ours_ms"] for b in good]
        floor = [b["floor_ms"] for b in good]
        ratios = [b["ratio"] for b in good]
        if count in (50, 500):
            judged(figure, ours, floor, ratios, 2.0, ms, floor_is="xcb, pipelined")
        else:
            row(figure, spread(ours, ms), spread(floor, ms) + " (xcb, pipelined)", spread(ratios, times))
        row("  X round trips per windowsGet", spread([b["round_trips"] for b in good], Unit(lambda v: "%.1f" % v, "")))
        if count == 500:
            cpu = [b["cpu_ms"] for b in good]
            row("  CPU per windowsGet", spread(cpu, ms), "", "", "<= 20 ms",
                "within" if statistics.median(cpu) <= 20 else "OVER")
    entries = [r.get("BM_WindowPlace") for r in runs]
    good = [b for b in entries if ok(b)]
    if not good:
        row("windowPlace, 50 windows, beyond the animation", why(entries))
    else:
        beyond = [b["beyond_animation_ms"] for b in good]
        row("windowPlace, 50 windows, beyond the 0.34 s animation", spread(beyond, ms), "", "", "<= 50 ms",
            "within" if statistics.median(beyond) <= 50 else "OVER")
    if runs:
        notes.append("windows: the benchmark's own client windows (ten apps) on a private Xvfb with openbox; "
                     "windowsGet is the window control's snapshot with minimised windows, as a phone's request "
                     "reads it, alternating with the floor: one xcb connection reading the client list and every "
                     "client's attributes, geometry, position and nine properties with all requests sent before "
                     "the first reply is read. windowPlace runs its animation on virtual time, so its wall time "
                     "is the placement's own cost")


# --- figures without a floor, kept from before ----------------------------------------------------


def pairing(folder):
    entries = [r.get("BM_PairingWhole") for r in load_runs(folder, "bench_pairing")]
    good = [b for b in entries if ok(b)]
    if not good:
        row("pairing: CPU of one whole pairing, both ends", why(entries))
        return
    values = [seconds_of(b) * 1e3 for b in good]
    row("pairing: CPU of one whole pairing, both ends", spread(values, Unit(lambda v: "%.3f" % v, " ms")), "", "", "< 2 ms",
        "within" if statistics.median(values) < 2 else "OVER")


def idle(folder, name="bench_idle", form=""):
    entries = [r.get("BM_HelperIdle") for r in load_runs(folder, name)]
    good = [b for b in entries if ok(b)]
    if not good:
        row("idle helper" + form, why(entries))
        return
    how = good[0].get("label", "")
    for key, label in (("idle", "no phone"), ("phone", "one phone, nothing watched")):
        values = [b[key + "_pct_core"] for b in good]
        row("idle%s, %s: CPU over %.0f s" % (form, label, good[0][key + "_window_s"]),
            spread(values, Unit(lambda v: "%.3f" % v, " % of a core")), "", "", "< 0.1 % of a core",
            "within" if statistics.median(values) < 0.1 else "OVER")
        rss = [b[key + "_rss_mib"] for b in good]
        row("  resident memory (VmRSS)", spread(rss, mib), "", "", "< 30 MB",
            "within" if statistics.median(rss) * 1.048576 < 30 else "OVER")
        if key == "phone":
            row("  resident memory with a phone", spread(rss, mib), "", "", "< 24 MB",
                "within" if statistics.median(rss) * 1.048576 < 24 else "OVER")
        if key + "_threads" in good[0]:
            growth = [b[key + "_rss_growth_mib"] for b in good]
            # Page-level noise aside: a quarter of a MiB over the window counts as growth.
            row("  resident memory growth over the window", spread(growth, mib), "", "", "none (< 0.25 MiB)",
                "within" if statistics.median(growth) < 0.25 else "OVER")
            row("  threads at the end of the window", spread([b[key + "_threads"] for b in good], count))
    panel = [b["panel_pct_core"] for b in good if "panel_pct_core" in b]
    if panel:
        row("open panel%s, one phone: CPU over %.0f s" % (form, good[0]["panel_window_s"]),
            spread(panel, pct), "", "", "<= 5 % of a core", "within" if statistics.median(panel) <= 5 else "OVER")


METER_FIGURES = (
    ("BM_MeterCapture/main_on_net:1", "main on network thread (headless)"),
    ("BM_MeterCapture/main_on_net:0", "main on own thread (as with a display)"),
)


def meter_capture(folder):
    runs = load_runs(folder, "bench_meter")
    fanouts = load_runs(folder, "bench_fanout")
    for name, how in METER_FIGURES:
        entries = [r.get(name) for r in runs]
        good = [b for b in entries if ok(b)]
        figure = "meter, one phone watching, %s: CPU %% of a core" % how
        if not good:
            row(figure, why(entries))
            continue
        judged(figure, [b["ours_1_pct_core"] for b in good], [b["floor_pct_core"] for b in good],
               [b["ratio_1"] for b in good], 1.3, pct, floor_is="minimal libpulse capture")
        row("  50 phones watching", spread([b["ours_50_pct_core"] for b in good], pct),
            spread([b["floor_pct_core"] for b in good], pct), spread([b["ratio_50"] for b in good], times))
        # Each further phone's push against the fan-out floor's cost per push of the same run.
        pairs = [(b["us_per_push"], f["BM_LevelFanOut/phones:50/main_on_net:1"]["floor_us_per_push"])
                 for r, f in zip(runs, fanouts) for b in [r.get(name)]
                 if ok(b) and ok(f.get("BM_LevelFanOut/phones:50/main_on_net:1"))]
        if pairs:
            judged("  CPU per further phone's level push", [p[0] for p in pairs], [p[1] for p in pairs],
                   [p[0] / p[1] for p in pairs], 1.25, us, floor_is="fan-out floor per push")
        else:
            row("  CPU per further phone's level push", spread([b["us_per_push"] for b in good], us))
    notes.append("meter: a private PulseAudio server (tests/audio/with-pulseaudio.sh), silence on its default "
                 "output (the analysis does the same work on any samples); ours is the model, real server and real "
                 "meter in the benchmark's process, its phones in child processes; the floor is one libpulse record "
                 "stream in a child process running the same analysis in its read callback, its readings going "
                 "nowhere; windows alternate; the CPU per further push is (CPU with 50 - CPU with 1) over the "
                 "extra pushes, set beside bench_fanout's raw sender of the same run")


def meter(folder):
    meter_capture(folder)
    entries = [r.get("BM_MeterAnalysisSecond") for r in load_runs(folder, "bench_meter")]
    good = [b for b in entries if ok(b)]
    if not good:
        row("meter: analysis of 1 s of 48 kHz stereo", why(entries))
        return
    row("meter: CPU for 1 s of 48 kHz stereo, 512-frame callbacks",
        spread([seconds_of(b) * 100 for b in good], Unit(lambda v: "%.3f" % v, " % of a core")))


# --- installed apps: bench_apps ------------------------------------------------------------------


def timed_against(runs, name, floor_name, figure):
    """Per run where both ran: ours and the floor's time per iteration in microseconds, and
    their ratios; none (with a row saying why) when no run has both."""
    floor = [r.get(floor_name) for r in runs]
    pairs = [(b, f) for b, f in zip((r.get(name) for r in runs), floor) if ok(b) and ok(f)]
    if not pairs:
        row(figure, why([r.get(name) for r in runs] + floor))
        return None
    ours = [seconds_of(b) * 1e6 for b, _ in pairs]
    theirs = [seconds_of(f) * 1e6 for _, f in pairs]
    return ours, theirs, [o / t for o, t in zip(ours, theirs)]


def apps(folder):
    runs = load_runs(folder, "bench_apps")
    for name, figure, limit in (("BM_AppsCold", "apps: list of 500 entries, first scan", 1.5),
                                ("BM_AppsWarm", "apps: list of 500 entries, kept (no change)", None)):
        timed = timed_against(runs, name, "BM_AppsGlib", figure)
        if timed is None:
            continue
        ours, glib, ratios = timed
        if limit is not None:
            judged(figure, ours, glib, ratios, limit, us, floor_is="GLib GDesktopAppInfo")
        else:
            median = statistics.median(ours)
            row(figure, spread(ours, us), spread(glib, us) + " (GLib GDesktopAppInfo)", spread(ratios, times),
                "<= 1 ms", "within" if median <= 1000 else "OVER")


# --- app icons: bench_icons -----------------------------------------------------------------------


def icons(folder):
    runs = load_runs(folder, "bench_icons")
    for name, figure, limit in (("BM_IconCold", "iconGet, first (catalog, read, decode, scale, encode)", 1.5),
                                ("BM_IconWarm", "iconGet, kept", None)):
        timed = timed_against(runs, name, "BM_IconDirect", figure)
        if timed is None:
            continue
        ours, direct, ratios = timed
        if limit is not None:
            judged(figure, ours, direct, ratios, limit, us, floor_is="decode-scale-encode of the file")
        else:
            row(figure, spread(ours, us), spread(direct, us) + " (decode-scale-encode)", spread(ratios, times))
    for name, figure in (("BM_PingWhileIconsFetched/0", "p99 ping of another phone while icons are fetched"),
                         ("BM_PingWhileIconsFetched/1", "  reference: icons drawn on the main loop, as before")):
        entries = [r.get(name) for r in runs]
        good = [b for b in entries if ok(b)]
        if not good:
            row(figure, why(entries))
            continue
        if name.endswith("/0"):
            judged(figure, [b["ours_p99_us"] for b in good], [b["floor_p99_us"] for b in good],
                   [b["ratio_p99"] for b in good], 1.2, us, floor_is="same ping, no icons fetched")
        else:
            row(figure + ", p99", spread([b["ours_p99_us"] for b in good], us),
                spread([b["floor_p99_us"] for b in good], us), spread([b["ratio_p99"] for b in good], times))
        row("  p50", spread([b["ours_p50_us"] for b in good], us), spread([b["floor_p50_us"] for b in good], us),
            spread([b["ours_p50_us"] / b["floor_p50_us"] for b in good], times))
    if runs:
        notes.append("icons: 40 apps with 256-pixel PNG icons in hicolor under a scratch XDG_DATA_HOME, asked at 96; "
                     "'first' draws through a fresh cache, 'kept' answers from it; the floor reads the same file in one "
                     "go, decodes, scales and encodes it. The ping rows: the model and server in the benchmark's "
                     "process (main loop on its own thread), one phone asking for icons drawn anew without pause "
                     "while another pings, alternating in chunks with the same pings while nobody fetches")


# --- volumeSet: bench_volume ------------------------------------------------------------------------


def volume(folder):
    runs = load_runs(folder, "bench_volume")
    entries = [r.get("BM_VolumeSet") for r in runs]
    good = [b for b in entries if ok(b)]
    figure = "volumeSet beyond a ping: CPU per request"
    if not good:
        row(figure, why(entries))
        return
    judged(figure, [b["ours_cpu_us"] for b in good], [b["floor_cpu_us"] for b in good],
           [b["ratio_cpu"] for b in good], 2.0, us, floor_is="direct libpulse call")
    count1 = Unit(lambda v: "%.1f" % v, "")
    row("  context switches per request", spread([b["ours_switches"] for b in good], count1),
        spread([b["floor_switches"] for b in good], count1),
        spread([b["ours_switches"] / b["floor_switches"] for b in good], times))
    row("  the ping itself (subtracted): CPU, switches",
        spread([b["ping_cpu_us"] for b in good], us) + ", " +
        spread([b["ping_switches"] for b in good], Unit(lambda v: "%.1f" % v, "")))
    notes.append("volumeSet: a private PulseAudio server (tests/audio/with-pulseaudio.sh); the model with its real "
                 "audio controllers and the server in the benchmark's process, one phone client; a volumeSet's CPU "
                 "and context switches (this process, every thread) less those of a ping on the same connection, "
                 "against one pa_context_set_sink_volume_by_index on a threaded main loop waiting for its completion; "
                 "the sound server's own work is counted on neither side")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    request_path(folder)
    request_path_display(folder)
    fanout(folder)
    codec(folder)
    windows(folder)
    apps(folder)
    icons(folder)
    volume(folder)
    start_up(folder)
    pairing(folder)
    idle(folder)
    idle(folder, "bench_idle_display", " with a display")
    meter(folder)
    header = ("figure", "ours", "floor (same run)", "ratio", "target", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: ("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    runs = len(load_runs(folder, "bench_roundtrip")) or len(load_runs(folder, "bench_fanout"))
    print("runs: %d; values are the median [lowest-highest] over the runs; ratios are taken within each run" % runs)
    for note in notes:
        print("- " + note)
    for name in ("tree", "load-before", "load-after"):
        try:
            with open(os.path.join(folder, name + ".txt")) as f:
                print("%s: %s" % (name, f.read().strip()))
        except OSError:
            pass


if __name__ == "__main__":
    main()
