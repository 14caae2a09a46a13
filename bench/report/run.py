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
    about the machine and the run itself: mode, commit, build_type, date, seconds, machine
    and load."""

    def __init__(self, document):
        self.__dict__.update(document)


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
    with open(path) as f:
        records = [json.loads(line[len(BENCH_PREFIX):]) for line in f
                   if line.startswith(BENCH_PREFIX)]
    for record in records:
        record["name"] += suffix
        record["rep"] = repetition(path)
    return records


def memory_records(path):
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    return [{"name": COPY_NAMES[b["name"].split("/")[0]], "bytes": int(b["name"].split("/")[1]),
             "p50_us": b["real_time"] * TIME_UNIT_US[b["time_unit"]], "rep": repetition(path)}
            for b in benchmarks if b.get("run_type", "iteration") == "iteration"]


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


def this_machine():
    cpuinfo = read_text("/proc/cpuinfo", "")
    model = re.search(r"^model name\s*:\s*(.*)$", cpuinfo, re.M)
    memory = re.search(r"^MemTotal:\s*(\d+)", read_text("/proc/meminfo", ""), re.M)
    return {
        "processor": model.group(1).strip() if model else platform.processor() or "unknown",
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)),
        "memory_gib": int(memory.group(1)) / 1024 / 1024 if memory else 0,
        "kernel": platform.release(),
        "virtualised": " hypervisor" in cpuinfo,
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
        "format": FORMAT, "mode": mode, "commit": commit, "build_type": build_type,
        "date": datetime.date.today().isoformat(),
        "seconds": read_text(os.path.join(directory, "duration.txt"), "seconds ?").split()[-1],
        "machine": this_machine(),
        "load": {"start": snapshot(directory, "start"), "end": snapshot(directory, "end")},
        "records": records,
    }
