"""One run as data: merged from a results folder into one JSON document, and loaded back.

A results folder holds, per repetition N, the BENCH lines of its programs (repN.bench, and
repN.SUFFIX.bench for programs whose figure names take .SUFFIX), Google Benchmark's file
(memory-repN.json), /proc snapshots at the start and the end, and the run's duration.
"""

import datetime
import glob
import json
import os
import platform
import re

FORMAT = 1
BENCH_PREFIX = "BENCH "
# Google Benchmark's names for the copies, as the report names them.
COPY_NAMES = {"BM_Memcpy": "copy.memcpy", "BM_MemcpyThenRead": "copy.memcpy_read",
              "BM_ReadPass": "copy.read"}
TIME_UNIT_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


class Run:
    """A loaded run: its records (one dict per result, with its repetition) and the facts
    about the machine and the run itself."""

    def __init__(self, document):
        self.records = document["records"]
        self.mode = document["mode"]
        self.commit = document["commit"]
        self.build_type = document["build_type"]
        self.date = document["date"]
        self.seconds = document["seconds"]
        self.machine = document["machine"]
        self.load = document["load"]


def load(path):
    with open(path) as f:
        document = json.load(f)
    if document.get("format") != FORMAT:
        raise ValueError(f"{path}: not a run document of format {FORMAT}")
    return Run(document)


def save(document, path):
    with open(path, "w") as f:
        json.dump(document, f, indent=1, ensure_ascii=False)
        f.write("\n")


def repetition(path):
    return int(re.match(r"(?:memory-)?rep(\d+)", os.path.basename(path)).group(1))


def bench_records(path):
    """The BENCH lines of one file, each name followed by the file's suffix if it has one."""
    suffix = re.match(r"rep\d+((?:\.[^.]+)*)\.bench$", os.path.basename(path)).group(1)
    records = []
    with open(path) as f:
        for line in f:
            if not line.startswith(BENCH_PREFIX):
                continue
            record = json.loads(line[len(BENCH_PREFIX):])
            record["name"] += suffix
            record["rep"] = repetition(path)
            records.append(record)
    return records


def memory_records(path):
    with open(path) as f:
        data = json.load(f)
    records = []
    for benchmark in data["benchmarks"]:
        if benchmark.get("run_type", "iteration") != "iteration":
            continue
        base, size = benchmark["name"].split("/")[:2]
        records.append({"name": COPY_NAMES[base], "bytes": int(size),
                        "p50_us": benchmark["real_time"] * TIME_UNIT_US[benchmark["time_unit"]],
                        "rep": repetition(path)})
    return records


def read_text(path, default="unknown"):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def snapshot(directory, name):
    """The load average and the /proc/stat cpu line that run-bench.sh saved as NAME.txt."""
    load_average, cpu = None, None
    for line in read_text(os.path.join(directory, name + ".txt"), "").splitlines():
        if line.startswith("loadavg "):
            load_average = line.split()[1:4]
        elif line.startswith("cpu "):
            cpu = [int(x) for x in line.split()[1:]]
    return {"loadavg": load_average, "cpu": cpu}


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def virtualised():
    with open("/proc/cpuinfo") as f:
        return " hypervisor" in f.read()


def memory_gib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) / 1024 / 1024
    return 0


def this_machine():
    return {
        "processor": cpu_model(),
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)),
        "memory_gib": memory_gib(),
        "kernel": platform.release(),
        "virtualised": virtualised(),
        "idle_driver": read_text("/sys/devices/system/cpu/cpuidle/current_driver"),
    }


def merge(directory, mode, commit, build_type):
    """One run document from a results folder, with the machine it ran on."""
    records = []
    for path in sorted(glob.glob(os.path.join(directory, "rep*.bench"))):
        records += bench_records(path)
    for path in sorted(glob.glob(os.path.join(directory, "memory-rep*.json"))):
        records += memory_records(path)
    return {
        "format": FORMAT,
        "mode": mode,
        "commit": commit,
        "build_type": build_type,
        "date": datetime.date.today().isoformat(),
        "seconds": read_text(os.path.join(directory, "duration.txt"), "seconds ?").split()[-1],
        "machine": this_machine(),
        "load": {"start": snapshot(directory, "start"), "end": snapshot(directory, "end")},
        "records": records,
    }
