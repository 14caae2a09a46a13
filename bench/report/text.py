"""How figures read in the report: times, counts, ratios, verdicts and tables."""


def us(value):
    """Microseconds, in µs or ms with three significant digits or so."""
    if value is None:
        return "–"
    if value >= 1000:
        return f"{value / 1000:.2f} ms"
    digits = 0 if value >= 100 else 1 if value >= 10 else 2
    return f"{value:.{digits}f} µs"


def figure_us(figure):
    return us(figure.median) if figure else "–"


def number(value, digits=0):
    return "–" if value is None else f"{value:,.{digits}f}"


def ms(value, digits=2):
    return f"{number(value, digits)} ms"


def spread(figure):
    return f"{figure.spread() * 100:.0f} %" if figure else "–"


def ratio(value):
    return "–" if value is None else f"{value:.2f}×"


def verdict(met):
    if met is None:
        return "not measured"
    if met == "n/a":
        return "not required here (the floor leaves no room)"
    return "**met**" if met else "**missed**"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return "\n".join(lines + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows])


def case_label(case):
    """A painting run: frame size and rate, the window, and the wall if there is one."""
    fw, fh, fps, vw, vh, cols, rows = case
    where = "1:1" if (vw, vh) == (fw, fh) else f"in {vw}×{vh}"
    wall = f"{cols}×{rows} wall of " if cols * rows > 1 else ""
    return f"{wall}{fw}×{fh} at {fps} fps {where}"
