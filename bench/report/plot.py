"""The plot of delivery time against frame size, docs/benchmarks.png."""

from .figures import FRAMES, Figure


def plot(figures, path):
    """Each way of delivering a frame as a line over the frame sizes, with its range."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    lines = [
        ("sweep.library.transport", "library, transport alone", "C0", "-", "o"),
        ("sweep.library.e2e", "library, end to end", "C0", "--", "o"),
        ("sweep.socket.transport", "Unix socket, transport alone", "C3", "-", "s"),
        ("sweep.socket.e2e", "Unix socket, end to end", "C3", "--", "s"),
        ("copy.memcpy", "one memcpy", "C2", "-", "^"),
        ("copy.memcpy_read", "one memcpy + one read pass", "C2", "--", "^"),
        ("read.native", "one native read pass", "0.5", ":", "."),
    ]
    fig, ax = plt.subplots(figsize=(9, 6), dpi=110)
    for name, label, color, style, marker in lines:
        xs, ys, lo, hi = [], [], [], []
        for size, _ in FRAMES:
            values = figures.values(name, "p50_us", bytes=size)
            if values:
                f = Figure(values)
                xs.append(size)
                ys.append(f.median)
                lo.append(f.median - f.low)
                hi.append(f.high - f.median)
        if xs:
            ax.errorbar(xs, ys, yerr=[lo, hi], label=label, color=color, linestyle=style,
                        marker=marker, markersize=5, capsize=2, linewidth=1.5)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ticks = [(64, "64 B"), (4096, "4 KiB"), (65536, "64 KiB"), (1 << 20, "1 MiB"),
             (16 << 20, "16 MiB")]
    ax.set_xticks([t for t, _ in ticks])
    ax.set_xticklabels([label for _, label in ticks])
    ax.minorticks_off()
    for size, label in zip([s for s, _ in FRAMES[4:]], ["640x480", "1920x1080", "3840x2160"]):
        ax.axvline(size, color="0.85", linewidth=0.8, zorder=0)
        ax.annotate(label, (size, 0), xycoords=("data", "axes fraction"), xytext=(3, 6),
                    textcoords="offset points", rotation=90, ha="left", va="bottom",
                    fontsize=8, color="0.35")
    ax.set_xlabel("frame size (video frames at 4 bytes per pixel marked)")
    ax.set_ylabel("delivery time per frame, p50 (µs)")
    ax.set_title("Delivery time against frame size (median of repetitions; bars: range)")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(fontsize=8, loc="upper left")
    fig.tight_layout()
    fig.savefig(path)
