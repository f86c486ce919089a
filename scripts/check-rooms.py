#!/usr/bin/env python3
"""Keeps the dispatcher's rooms in the order its README gives them.

dispatcher/README.md has a table with one row per room (folder) and a
"may use" column: the rooms, in backquotes and ending in '/', whose
headers the room's files may include (`./` is the dispatcher's root). This
reads every source file under the dispatcher's folder and fails, naming
the file, the line and the rule, on:
  - an include of another room that the file's row does not allow;
  - a file, or an included path, in a folder that has no row;
  - a row that allows a room with no row, or rows that allow each other
    round a cycle (a room must never include a room that includes it back,
    even through others).
A file belongs to the row of the deepest folder that holds it (so
store/redis/ has a row apart from store/).

usage: check-rooms.py [DISPATCHER_FOLDER]   (default: the tree's dispatcher/)"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]dispatcher/([^">]+)[">]')
ROOT = "./"


def fail_usage(message):
    print("check-rooms: " + message, file=sys.stderr)
    sys.exit(2)


def read_rows(readme):
    """The table's rooms and what each may use: {room: set(rooms)}."""
    rows = {}
    column = None
    with open(readme, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.startswith("|"):
                column = None
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if column is None:
                names = [c.lower() for c in cells]
                if "may use" in names:
                    column = names.index("may use")
                continue
            if set(cells[0]) <= set("-: "):
                continue  # the line under the header
            room = cells[0].strip("`")
            if not room.endswith("/"):
                fail_usage(f"{readme}:{number}: the folder '{cells[0]}' does not end in '/'")
            if column >= len(cells):
                fail_usage(f"{readme}:{number}: row of {room} has no 'may use' cell")
            rows[room] = {t for t in re.findall(r"`([^`]+)`", cells[column]) if t.endswith("/")}
    if not rows:
        fail_usage(f"{readme}: no table with a 'may use' column")
    return rows


def room_of(path, rooms):
    """The row a path under the dispatcher's folder belongs to, or None."""
    best = None
    for room in rooms:
        if room != ROOT and path.startswith(room) and (best is None or len(room) > len(best)):
            best = room
    if best is None and "/" not in path and ROOT in rooms:
        return ROOT
    return best


def find_cycle(rows):
    """One cycle of rows that allow each other, as a list of rooms, or None."""
    state = {}  # room: 1 while on the walk's path, 2 when done

    def walk(room, path):
        state[room] = 1
        path.append(room)
        for used in sorted(rows.get(room, ())):
            if state.get(used) == 1:
                return path[path.index(used):] + [used]
            if used not in state:
                cycle = walk(used, path)
                if cycle:
                    return cycle
        path.pop()
        state[room] = 2
        return None

    for room in sorted(rows):
        if room not in state:
            cycle = walk(room, [])
            if cycle:
                return cycle
    return None


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__)
        return 0 if len(argv) == 2 else 2
    here = os.path.dirname(os.path.abspath(__file__))
    folder = argv[1] if len(argv) == 2 else os.path.join(here, "..", "dispatcher")
    readme = os.path.join(folder, "README.md")
    if not os.path.isfile(readme):
        fail_usage(f"{readme}: not found")
    rows = read_rows(readme)
    problems = []

    for room, used in sorted(rows.items()):
        for other in sorted(used - set(rows)):
            problems.append(f"{readme}: {room} may use {other}, which has no row")
    cycle = find_cycle(rows)
    if cycle:
        problems.append(f"{readme}: the rows allow a cycle: {' -> '.join(cycle)}")

    files = includes = 0
    for directory, subdirs, names in os.walk(folder):
        subdirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(directory, name)
            path = os.path.relpath(full, folder).replace(os.sep, "/")
            room = room_of(path, rows)
            files += 1
            if room is None:
                problems.append(f"{full}: its folder has no row in {readme}")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    includes += 1
                    target = match.group(1)
                    used = room_of(target, rows)
                    if used is None:
                        problems.append(f"{full}:{number}: includes dispatcher/{target}, "
                                        f"whose folder has no row in {readme}")
                    elif used != room and used not in rows[room]:
                        allowed = ", ".join(sorted(rows[room])) or "nothing"
                        problems.append(f"{full}:{number}: includes dispatcher/{target} "
                                        f"({used}), which the row of {room} does not allow "
                                        f"(may use: {allowed})")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-rooms: {len(problems)} problem(s); fix the include, or the row in "
              f"{readme} if the room may now use it", file=sys.stderr)
        return 1
    print(f"check-rooms: {files} files, {includes} includes, {len(rows)} rooms: all allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
