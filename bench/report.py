#!/usr/bin/env python3
"""Prints the benchmarks' results (Google Benchmark JSON files in one folder) as a table,
each figure next to its target. Used by scripts/bench."""

import json
import os
import sys


def load(folder, name):
    path = os.path.join(folder, name + ".json")
    try:
        with open(path) as f:
            return {b["name"]: b for b in json.load(f).get("benchmarks", [])}
    except (OSError, ValueError):
        return {}


def find(results, prefix):
    for name, b in results.items():
        if name.startswith(prefix):
            return b
    return None


rows = []  # (area, what, result, target, verdict)


def row(area, what, result, target="", verdict=""):
    rows.append((area, what, result, target, verdict))


def verdict(ok):
    return "met" if ok else "MISSED"


def failed(b):
    return b is None or b.get("error_occurred")


def why(b):
    return "not run" if b is None else "error: " + b.get("error_message", "").splitlines()[0]


def rate(x, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if x >= scale:
            return "%.2f %s%s" % (x / scale, prefix, unit)
    return "%.0f %s" % (x, unit)


def codec(folder):
    results = load(folder, "bench_codec")
    for label, n in (("ping", 0), ("audio, 6 devices", 1), ("windows, 40 windows", 2), ("cover, 64 KiB", 3)):
        for op in ("Encode", "Decode"):
            b = find(results, "BM_%s/msg:%d" % (op, n))
            if failed(b):
                row("codec", "%s %s" % (op.lower(), label), why(b))
                continue
            row("codec", "%s %s (%d B JSON)" % (op.lower(), label, b.get("json_bytes", 0)),
                "%s, %s" % (rate(b["items_per_second"], "msg/s"), rate(b["bytes_per_second"], "B/s")))


def roundtrip(folder):
    results = load(folder, "bench_roundtrip")
    for mode, label in (("Sequential", "sequential"), ("InFlight16", "16 in flight")):
        ours = find(results, "BM_RoundTrip_Ours_" + mode)
        floor = find(results, "BM_RoundTrip_Floor_" + mode)
        client = find(results, "BM_RoundTrip_ClientToFloor_" + mode)
        if failed(ours) or failed(floor):
            row("round trip", label, why(ours if failed(ours) else floor))
            continue
        ratio = ours["p50_us"] / floor["p50_us"]
        row("round trip", "ping->pong, %s: ours p50 / p99" % label,
            "%.0f / %.0f us" % (ours["p50_us"], ours["p99_us"]))
        row("round trip", "  floor (blocking OpenSSL echo) p50 / p99",
            "%.0f / %.0f us" % (floor["p50_us"], floor["p99_us"]))
        row("round trip", "  ours / floor at the median", "%.2fx" % ratio, "<= 1.5x", verdict(ratio <= 1.5))
        row("round trip", "  ours / floor at p99", "%.2fx" % (ours["p99_us"] / floor["p99_us"]))
        if not failed(client):
            row("round trip", "  phone client -> floor echo p50 / p99 (%.2fx floor)" % (client["p50_us"] / floor["p50_us"]),
                "%.0f / %.0f us" % (client["p50_us"], client["p99_us"]))
        row("round trip", "  CPU per request, whole process: ours / floor",
            "%.0f / %.0f us" % (ours["cpu_us_per_req"], floor["cpu_us_per_req"]))


    hop = find(results, "BM_ThreadHop_RoundTrip")
    if not failed(hop):
        row("round trip", "  for scale: one thread hop there and back, p50 / p99",
            "%.0f / %.0f us" % (hop["p50_us"], hop["p99_us"]))


def pairing(folder):
    b = find(load(folder, "bench_pairing"), "BM_PairingWhole")
    if failed(b):
        row("pairing", "one whole pairing, both ends", why(b))
        return
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    ms = b["cpu_time"] * scale
    row("pairing", "CPU of one whole pairing, both ends", "%.3f ms" % ms, "< 2 ms", verdict(ms < 2))


def fanout(folder):
    results = load(folder, "bench_fanout")
    for phones in (1, 10, 50):
        b = find(results, "BM_LevelFanOut/phones:%d" % phones)
        if failed(b):
            row("fan-out", "levels at 50/s to %d phones" % phones, why(b))
            continue
        pct = b["cpu_pct_core"]
        target, ok = ("< 5 % of a core", verdict(pct < 5)) if phones == 50 else ("", "")
        threads = sorted(((v, k[4:]) for k, v in b.items() if k.startswith("pct_")), reverse=True)
        row("fan-out", "levels at 50/s to %d phones: helper CPU" % phones,
            "%.2f %% of a core (%s)" % (pct, ", ".join("%s %.2f" % (n, v) for v, n in threads)), target, ok)
        row("fan-out", "  pushes received / expected", "%.0f / %.0f per s" % (b["pushes_per_s"], b["expected_per_s"]))


def idle(folder):
    b = find(load(folder, "bench_idle"), "BM_HelperIdle")
    if failed(b):
        row("idle", "helper at rest", why(b))
        return
    how = b.get("label", "")
    for key, label in (("idle", "no phone"), ("phone", "one phone, nothing watched")):
        pct = b[key + "_pct_core"]
        row("idle", "%s: CPU over %.0f s (%s)" % (label, b[key + "_window_s"], how),
            "%.3f s = %.3f %% of a core (ticks: %.2f s)" % (b[key + "_cpu_s"], pct, b[key + "_ticks_cpu_s"]),
            "< 0.1 % of a core", verdict(pct < 0.1))
        prefix = key + "_thread_pct_"
        threads = sorted(((v, k[len(prefix):]) for k, v in b.items() if k.startswith(prefix)), reverse=True)
        if threads:
            row("idle", "  by thread, % of a core", ", ".join("%s %.3f" % (n, v) for v, n in threads[:6]))
        rss = b[key + "_rss_mib"]
        row("idle", "%s: resident memory (VmRSS)" % label, "%.1f MiB" % rss, "< 30 MB", verdict(rss * 1.048576 < 30))


def meter(folder):
    b = find(load(folder, "bench_meter"), "BM_MeterAnalysisSecond")
    if failed(b):
        row("meter", "analysis of 1 s of 48 kHz stereo", why(b))
        return
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    seconds = b["cpu_time"] * scale
    row("meter", "CPU for 1 s of 48 kHz stereo, 512-frame callbacks",
        "%.0f us = %.3f %% of a core" % (seconds * 1e6, seconds * 100))


def main():
    folder = sys.argv[1]
    codec(folder)
    roundtrip(folder)
    pairing(folder)
    fanout(folder)
    idle(folder)
    meter(folder)
    header = ("area", "what", "result", "target", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    for name in ("load-before", "load-after"):
        try:
            with open(os.path.join(folder, name + ".txt")) as f:
                print("%s: %s" % (name, f.read().strip()))
        except OSError:
            pass


if __name__ == "__main__":
    main()
