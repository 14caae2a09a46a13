"""The benchmark report: one JSON document per run of bench/run-bench.sh, the figures and
goals computed from it, and their rendering as docs/benchmarks.md and its plot.

    run.py       merging a results folder into one run document, and loading it
    figures.py   figures over repetitions, how they read, and the goals as rows of data
    markdown.py  the report's sections from prose.md's blocks, and the delivery-time plot
    prose.md     the report's words, tables' headers and goals, by name
    compare.py   two runs side by side
"""
