"""The benchmark report: one JSON document per run of bench/run-bench.sh, the figures and
goals computed from it, and their rendering as docs/benchmarks.md and its plot.

    run.py       merging a results folder into one run document, and loading it
    figures.py   figures over repetitions, and the goals as rows of data
    markdown.py  the report's sections, each table rendered from rows of data
    prose.md     the report's fixed words, by name
    plot.py      the delivery-time plot
    compare.py   two runs side by side
"""
