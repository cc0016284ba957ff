"""Prints, as JSON, the accessibility tree of the window titled argv[1] as
assistive technology reads it over AT-SPI, once a node of role argv[2] holds
the text argv[3] (or argv[4] seconds have passed). Run in its own process: the bus it talks to is the one in its
environment when pyatspi is first imported."""
import json
import sys
import time

import pyatspi

MAX_NODES = 5000


def text_of(node):
    try:
        text = node.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, -1)


def walk(node, depth, out):
    if len(out) >= MAX_NODES:
        return
    states = node.getState()
    out.append({
        "depth": depth,
        "role": node.getRoleName(),
        "name": node.name,
        "text": text_of(node),
        "states": sorted(pyatspi.stateToString(s) for s in states.getStates()),
        "labelled_by": [target.name or text_of(target)
                        for relation in node.getRelationSet()
                        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
                        for target in (relation.getTarget(i) for i in range(relation.getNTargets()))],
    })
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out)


def window(title):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        for j in range(app.childCount if app else 0):
            frame = app.getChildAtIndex(j)
            if frame is not None and frame.name == title:
                return frame
    return None


def main():
    title, role, landmark, timeout = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    deadline = time.monotonic() + timeout
    nodes = []
    while time.monotonic() < deadline:
        frame = window(title)
        if frame is not None:
            nodes = []
            try:
                walk(frame, 0, nodes)
            except Exception:  # the page was rebuilt while we read it
                nodes = []
            if any(n["role"] == role and landmark in (n["text"] or "") for n in nodes):
                break
        time.sleep(0.5)
    json.dump(nodes, sys.stdout)


if __name__ == "__main__":
    main()
