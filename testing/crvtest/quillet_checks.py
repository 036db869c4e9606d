"""Reading the reports of quillet's object checks: the text variant raises
what differs, the JSON variant returns it."""

import json

import psycopg


def text_report(node, function, *args):
    """(message, detail) of the text variant; None when it passes."""
    placeholders = ", ".join(["%s"] * len(args))
    try:
        node.sql(f"select quillet.{function}({placeholders})", args)
    except psycopg.errors.FeatureNotSupported as e:
        return e.diag.message_primary, e.diag.message_detail
    return None


def json_report(node, function, *args):
    placeholders = ", ".join(["%s"] * len(args))
    value = node.sql1(f"select quillet.{function}_json({placeholders})::text", args)
    return json.loads(value)


def differs(label, common, other):
    return (
        f"Object has different value of option '{label}'; most common value is '{common}'"
        f" on nodes: {{1, 3}}; value '{other}' on node: 2.",
        [
            {
                "message": f"Object has different value of option '{label}';"
                f" most common value is '{common}'",
                "rgid": [1, 3],
            },
            {"message": f"value '{other}'", "rgid": [2]},
        ],
    )
