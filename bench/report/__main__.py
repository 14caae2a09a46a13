"""The report's command line.

    python3 -m report merge RESULTS_DIR --out RUN.json [--mode M --commit C --build-type T]
    python3 -m report render RUN.json --markdown FILE.md --plot FILE.png [--no-plot]
    python3 -m report --compare OLD.json NEW.json

run with bench/ on the module path (run-bench.sh does so).
"""

import argparse
import os
import sys

from . import compare, markdown, plot, run
from .figures import Figures, derive, goals


def merge_command(args):
    run.save(run.merge(args.results, args.mode, args.commit, args.build_type), args.out)
    return 0


def complete(figures):
    """Whether every figure the report needs was found; names those that were not."""
    if not figures.missing:
        return True
    print("report: figures missing from the run:", file=sys.stderr)
    for missing in figures.missing:
        print("  " + missing, file=sys.stderr)
    return False


def render_command(args):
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
        plot.plot(figures, args.plot)
    return 0


def compare_command(args):
    sys.stdout.write(compare.compare(run.load(args.old), run.load(args.new)))
    return 0


def parser():
    top = argparse.ArgumentParser(prog="report", description="The benchmark report.")
    top.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"),
                     help="print each figure and goal of two runs side by side")
    commands = top.add_subparsers(dest="command")
    merge = commands.add_parser("merge", help="merge a results folder into one run document")
    merge.add_argument("results")
    merge.add_argument("--out", required=True)
    merge.add_argument("--mode", default="full")
    merge.add_argument("--commit", default="unknown")
    merge.add_argument("--build-type", default="unknown")
    render = commands.add_parser("render", help="write the report of one run")
    render.add_argument("run")
    render.add_argument("--markdown", required=True)
    render.add_argument("--plot", required=True)
    render.add_argument("--no-plot", action="store_true")
    return top


def main(argv=None):
    top = parser()
    args = top.parse_args(argv)
    if args.compare:
        if args.command:
            top.error("--compare takes no command")
        args.old, args.new = args.compare
        return compare_command(args)
    if args.command == "merge":
        return merge_command(args)
    if args.command == "render":
        return render_command(args)
    top.error("a command, or --compare OLD NEW, is needed")
    return 2


if __name__ == "__main__":
    sys.exit(main())
