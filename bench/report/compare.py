"""Two runs side by side: every figure old → new with its change, then every goal.

A figure here is one field of one kind of record (its name and the fields that say which
case it measured: the frame size, the window, the JNI step...), as the median over the
run's repetitions. Figures only one of the runs has are listed with a dash for the other.
"""

import math

from .figures import Figure, Figures, derive, goals
from .text import table, verdict

# The fields that tell one case of a benchmark from another rather than measure it.
CASE_FIELDS = ("step", "format", "bytes", "width", "height", "fps", "view_width", "view_height",
               "views")


def case_of(record):
    return tuple((k, record[k]) for k in CASE_FIELDS if k in record)


def run_figures(run):
    """{(name, case, field): Figure} over every numeric field of a run's records."""
    values = {}
    for record in run.records:
        case = case_of(record)
        for field, value in record.items():
            if field in CASE_FIELDS or field == "rep" or isinstance(value, bool):
                continue
            if isinstance(value, (int, float)) and math.isfinite(value):
                values.setdefault((record["name"], case, field), []).append(float(value))
    return {key: Figure(v) for key, v in values.items()}


def change(old, new):
    """The relative change from old to new, as the table prints it."""
    if old is None or new is None:
        return "–"
    if old == 0:
        return "±0 %" if new == 0 else "new"
    return f"{(new - old) / abs(old) * 100:+.1f} %"


def value(figure):
    return "–" if figure is None else f"{figure.median:.6g}"


def label(key):
    name, case, field = key
    where = " ".join(f"{k}={v}" for k, v in case)
    return f"`{name}` {where} {field}".replace("  ", " ")


def figure_rows(old_run, new_run):
    old, new = run_figures(old_run), run_figures(new_run)
    keys = sorted(set(old) | set(new), key=lambda k: (k[0], k[1], k[2]))
    return [(label(k), value(old.get(k)), value(new.get(k)),
             change(old[k].median if k in old else None, new[k].median if k in new else None))
            for k in keys]


def run_goals(run):
    figures = Figures(run)
    return goals(derive(figures))


def goal_cell(goal):
    """A goal's verdict in one run, with the value it held against its threshold."""
    if goal is None:
        return "–"
    held = "" if goal.value is None else f" ({goal.value:.4g})"
    return verdict(goal.met) + held


def goal_rows(old_run, new_run):
    """Each goal's verdict in both runs, matched by the goal's key; flips are marked."""
    old = {g.key: g for g in run_goals(old_run)}
    new = {g.key: g for g in run_goals(new_run)}
    rows = []
    for key in list(old) + [k for k in new if k not in old]:
        a, b = old.get(key), new.get(key)
        threshold = (b or a).threshold
        flipped = (a.met if a else None) != (b.met if b else None)
        rows.append(((b or a).target, "–" if threshold is None else f"{threshold:g}",
                     goal_cell(a), goal_cell(b), "changed" if flipped else ""))
    return rows


def compare(old_run, new_run):
    """The comparison as markdown."""
    out = [f"# Benchmarks: `{old_run.commit}` ({old_run.date}) → `{new_run.commit}` "
           f"({new_run.date})", "", "## Goals", "",
           table(["Goal", "threshold", "old", "new", ""], goal_rows(old_run, new_run)), "",
           "## Figures (medians over repetitions)", "",
           table(["Figure", "old", "new", "change"], figure_rows(old_run, new_run))]
    return "\n".join(out) + "\n"
