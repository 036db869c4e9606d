"""The one table format of ./dev bench: each figure beside its baseline.

    from benchtable import print_table
    print_table("pooler", "ns per query, lower is better",
                [("simple query", 812.0, "the server directly", 1040.0)])

prints one row per figure with the ratio figure / baseline.
"""


def print_table(title, unit, rows):
    """rows: (figure, value, baseline name, baseline value) tuples."""
    header = ("figure", "value", "baseline", "baseline value", "ratio")
    lines = [header]
    for figure, value, base_name, base_value in rows:
        ratio = f"{value / base_value:.3f}" if base_value else "-"
        lines.append((figure, _num(value), base_name, _num(base_value), ratio))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    print(f"{title}: {unit}")
    for i, line in enumerate(lines):
        cells = [
            line[0].ljust(widths[0]),
            line[1].rjust(widths[1]),
            line[2].ljust(widths[2]),
            line[3].rjust(widths[3]),
            line[4].rjust(widths[4]),
        ]
        print("  ".join(cells).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print()


def _num(value):
    if value >= 100:
        return f"{value:.0f}"
    return f"{value:.2f}"
