"""The report's command line.

    python3 -m report merge RESULTS_DIR --out RUN.json [--mode M --commit C --build-type T]
    python3 -m report render RUN.json --markdown FILE.md --plot FILE.png [--no-plot]
    python3 -m report --compare OLD.json NEW.json

run with bench/ on the module path (run-bench.sh does so).
"""

import argparse
import os
import sys

from . import compare, markdown, run
from .figures import Figures, derive, goals


def complete(figures):
    """Whether every figure the report needs was found; names those that were not."""
    if figures.missing:
        print("report: figures missing from the run:", *("  " + m for m in figures.missing),
              sep="\n", file=sys.stderr)
    return not figures.missing


def render(args):
    """Writes the page of a run, unless a figure it needs is missing."""
    loaded = run.load(args.run)
    figures = Figures(loaded)
    derived = derive(figures)
    # The sections build on the derived figures: a hole there is reported before any text.
    if not complete(figures):
        return 1
    text = markdown.render(loaded, figures, derived, goals(derived))
    if not complete(figures):
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    with open(args.markdown, "w") as f:
        f.write(text)
    if not args.no_plot:
        markdown.plot(figures, args.plot)
    return 0


def parser():
    top = argparse.ArgumentParser(prog="report", description="The benchmark report.")
    top.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"),
                     help="print each figure and goal of two runs side by side")
    commands = top.add_subparsers(dest="command")
    merge = commands.add_parser("merge", help="merge a results folder into one run document")
    merge.add_argument("results")
    merge.add_argument("--out", required=True)
    for option in ("--mode", "--commit", "--build-type"):
        merge.add_argument(option, default="full" if option == "--mode" else "unknown")
    page = commands.add_parser("render", help="write the report of one run")
    page.add_argument("run")
    page.add_argument("--markdown", required=True)
    page.add_argument("--plot", required=True)
    page.add_argument("--no-plot", action="store_true")
    return top


def main(argv=None):
    top = parser()
    args = top.parse_args(argv)
    if args.compare:
        if args.command:
            top.error("--compare takes no command")
        sys.stdout.write(compare.compare(*(run.load(path) for path in args.compare)))
        return 0
    if args.command == "merge":
        run.save(run.merge(args.results, args.mode, args.commit, args.build_type), args.out)
        return 0
    if args.command == "render":
        return render(args)
    top.error("a command, or --compare OLD NEW, is needed")
    return 2


if __name__ == "__main__":
    sys.exit(main())
