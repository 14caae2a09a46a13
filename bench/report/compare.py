"""Two runs side by side: every figure old → new with its change, then every goal.

A figure here is one field of one kind of record (its name and the fields that say which
case it measured: the frame size, the window, the JNI step...), as the median over the
run's repetitions. Figures only one of the runs has are listed with a dash for the other.
"""

import math

from .figures import Figure, Figures, derive, goals
from .figures import table, verdict

# The fields that tell one case of a benchmark from another rather than measure it.
CASE_FIELDS = ("step", "format", "bytes", "width", "height", "fps", "view_width", "view_height",
               "views")


def run_figures(run):
    """{(name, case, field): Figure} over every numeric field of a run's records."""
    values = {}
    for record in run.records:
        case = tuple((k, record[k]) for k in CASE_FIELDS if k in record)
        for field, value in record.items():
            if (field not in CASE_FIELDS and field != "rep" and not isinstance(value, bool)
                    and isinstance(value, (int, float)) and math.isfinite(value)):
                values.setdefault((record["name"], case, field), []).append(float(value))
    return {key: Figure(v) for key, v in values.items()}


def change(old, new):
    """The relative change from old to new, as the table prints it."""
    if old is None or new is None:
        return "–"
    if old == 0:
        return "±0 %" if new == 0 else "new"
    return f"{(new - old) / abs(old) * 100:+.1f} %"


def figure_rows(old_run, new_run):
    old, new = run_figures(old_run), run_figures(new_run)
    rows = []
    for key in sorted(set(old) | set(new)):
        name, case, field = key
        a, b = (None if key not in x else x[key].median for x in (old, new))
        where = " ".join(f"{k}={v}" for k, v in case)
        rows.append((f"`{name}` {where} {field}".replace("  ", " "),
                     *("–" if v is None else f"{v:.6g}" for v in (a, b)), change(a, b)))
    return rows


def goal_cell(goal):
    """A goal's verdict in one run, with the value it held against its threshold."""
    if goal is None:
        return "–"
    return verdict(goal.met) + ("" if goal.value is None else f" ({goal.value:.4g})")


def goal_rows(old_run, new_run):
    """Each goal's verdict in both runs, matched by the goal's key; flips are marked."""
    old, new = ({g.key: g for g in goals(derive(Figures(r)))} for r in (old_run, new_run))
    rows = []
    for key in list(old) + [k for k in new if k not in old]:
        a, b = old.get(key), new.get(key)
        threshold = (b or a).threshold
        rows.append(((b or a).target, "–" if threshold is None else f"{threshold:g}",
                     goal_cell(a), goal_cell(b),
                     "changed" if (a.met if a else None) != (b.met if b else None) else ""))
    return rows


def compare(old_run, new_run):
    """The comparison as markdown."""
    return "\n".join([
        f"# Benchmarks: `{old_run.commit}` ({old_run.date}) → `{new_run.commit}` "
        f"({new_run.date})", "", "## Goals", "",
        table("compare_goals", goal_rows(old_run, new_run)), "",
        "## Figures (medians over repetitions)", "",
        table("compare_figures", figure_rows(old_run, new_run))]) + "\n"
