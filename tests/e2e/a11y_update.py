#!/usr/bin/python3
"""A whole update of the lab wizard as a screen-reader user does it.

The lab program runs as a subprocess on a private accessibility bus; this
script finds every button by its accessible name, presses it through the
Action interface or with real key events (XTest, through the registry), reads
the rows of the programming page from the tree and saves the tree of every
page under the artifact folder.

Usage: a11y_update.py PROGRAM ARTIFACT_DIR
Exit 0: passed; 1: failed; 77: skipped (the reason is printed).
"""
import os
import subprocess
import sys
import tempfile
import time

SKIP = 77

try:
    import pyatspi
except ImportError as e:
    print(f"SKIP: python3-pyatspi is not installed ({e})")
    sys.exit(SKIP)

PROGRAM, ARTIFACTS = sys.argv[1], sys.argv[2]
os.makedirs(ARTIFACTS, exist_ok=True)

KEY_TAB = 0xFF09
KEY_ESCAPE = 0xFF1B
KEY_RETURN = 0xFF0D
KEY_SPACE = 0x0020

SUCCESS = "\u2705\uFE0F Update successful."
CANCELLED = "\u26A0\uFE0F Update cancelled."
COMPONENTS = ["Dante module", "FPGA", "Controller (STM32)"]
# What a line says while its step goes on; none of it stays once the step ended.
PHASES = ("Initializing...", "Preparing...", "Downloading...", "Checking...", "Erasing...",
          "Programming...", "Verifying...", "Done")
# Roles a tab stop may have: a control the user can name and use. A panel,
# filler or scroll pane taking the focus is a stop the user cannot see.
CONTAINER_ROLES = {"panel", "filler", "scroll pane", "frame", "dialog", "unknown"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)
    return condition


def walk(acc):
    if acc is None:
        return
    yield acc
    for i in range(acc.childCount):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child)


def states(acc):
    return acc.getState()


def showing(acc):
    return states(acc).contains(pyatspi.STATE_SHOWING)


def tab_stop_of(acc):
    """A focused cell is the cursor of its table, which is the tab stop: GTK
    can mark the cell focused a moment before the table."""
    stop = acc
    while stop is not None and stop.getRoleName() in ("table cell", "tree item"):
        stop = stop.parent
    return stop if stop is not None and stop.getRoleName() in ("table", "tree table", "tree") else acc


def extents(acc):
    try:
        return acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        return None


def describe(acc):
    if acc is None:
        return "nothing"
    e = extents(acc)
    size = f" {e.width}x{e.height}" if e else ""
    return f"[{acc.getRoleName()}] {acc.name!r}{size}"


def dump(acc, depth=0, out=None):
    out = [] if out is None else out
    st = states(acc)
    marks = [name for state, name in (
        (pyatspi.STATE_SHOWING, "showing"), (pyatspi.STATE_FOCUSABLE, "focusable"),
        (pyatspi.STATE_FOCUSED, "focused"), (pyatspi.STATE_SENSITIVE, "sensitive"),
        (pyatspi.STATE_CHECKED, "checked"), (pyatspi.STATE_IS_DEFAULT, "default"))
        if st.contains(state)]
    extra = ""
    if acc.description:
        extra = f" description={acc.description!r}"
    try:
        value = acc.queryValue().currentValue
        extra += f" value={value:g}"
    except NotImplementedError:
        pass
    out.append("  " * depth + f"{describe(acc)} {' '.join(marks)}{extra}")
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            dump(child, depth + 1, out)
    return out


def wait_for(what, condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            found = condition()
        except Exception:  # the tree changes under the search
            found = None
        if found:
            return found
        time.sleep(0.1)
    raise TimeoutError(f"timed out waiting for {what}")


def mnemonic(acc):
    """The key binding the toolkit announces for a control's mnemonic
    (for example "<Alt>u"); empty without one."""
    try:
        action = acc.queryAction()
    except NotImplementedError:
        return ""
    bindings = [action.getKeyBinding(i) for i in range(action.nActions)]
    return next((b for b in bindings if b and b.split(";")[0]), "")


def key(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)


class Wizard:
    def __init__(self, name, args=()):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"korvan-a11y-{name}-")
        env = dict(os.environ,
                   XDG_STATE_HOME=os.path.join(self.dir, "state"),
                   XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
                   TMPDIR=self.dir, LANG="C.UTF-8", LANGUAGE="", NO_AT_BRIDGE="0")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self.process = subprocess.Popen(
            [PROGRAM, *args], env=env,
            stdout=open(os.path.join(self.dir, "stdout"), "w"),
            stderr=open(self.stderr_path, "w"))
        self.app = wait_for("the wizard on the accessibility bus", self._find_app, 60)

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.process.pid:
                if any(showing(w) for w in app):
                    return app
        return None

    def find(self, role, name=None, contains=None, root=None):
        for acc in walk(root or self.app):
            if acc.getRoleName() != role or not showing(acc):
                continue
            if name is not None and acc.name != name:
                continue
            if contains is not None and contains not in acc.name:
                continue
            return acc
        return None

    def wait(self, role, name=None, contains=None, timeout=60.0):
        return wait_for(f"{role} {name or contains!r}",
                        lambda: self.find(role, name, contains), timeout)

    def press(self, name, role="push button"):
        button = self.wait(role, name)
        check(states(button).contains(pyatspi.STATE_SENSITIVE), f"{name!r} is enabled")
        action = button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        check("click" in names or "activate" in names, f"{name!r} can be pressed: {names}")
        action.doAction(names.index("click") if "click" in names else 0)

    def press_key(self, name, role="push button"):
        """Presses a button with the space bar once the focus is on it: a
        button that opens a modal dialog would hold the accessibility bus of
        the program until the dialog closes when pressed through the Action
        interface."""
        button = self.wait(role, name)
        check(states(button).contains(pyatspi.STATE_SENSITIVE), f"{name!r} is enabled")
        button.queryComponent().grabFocus()
        wait_for(f"the focus on {name!r}", lambda: self.focused() == button, 10)
        key(KEY_SPACE)

    def focused(self):
        """The focused control of the active window (each window keeps its
        own focus while another is active)."""
        windows = [self.app.getChildAtIndex(i) for i in range(self.app.childCount)]
        windows = [w for w in windows if w is not None and showing(w)]
        active = [w for w in windows if states(w).contains(pyatspi.STATE_ACTIVE)]
        # Without a window manager no window is marked active: the newest is
        # the one on top.
        for window in active or windows[::-1]:
            for acc in walk(window):
                if states(acc).contains(pyatspi.STATE_FOCUSED) and showing(acc):
                    return tab_stop_of(acc)
        return None

    def save_tree(self, page):
        path = os.path.join(ARTIFACTS, f"{self.name}-{page}.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(dump(self.app)) + "\n")
        print(f"tree of {page}: {path}", flush=True)

    def check_tab_stops(self, page):
        """Tab through the page until the focus comes round again: every stop
        is a control the user sees, with a name and a size."""
        first = wait_for("a focused control", self.focused, 10)
        seen = [describe(first)]
        current = first
        for _ in range(20):
            key(KEY_TAB)
            previous = current
            try:
                current = wait_for("the focus to move",
                                   lambda: (f := self.focused()) and f != previous and f, 3)
            except TimeoutError:
                current = self.focused()  # a single stop keeps the focus
            if current is None:
                check(False, f"{page}: Tab left the focus on nothing the tree shows")
                break
            seen.append(describe(current) + (f" {mnemonic(current)}" if mnemonic(current) else ""))
            e = extents(current)
            check(showing(current) and e is not None and e.width > 2 and e.height > 2
                  and current.getRoleName() not in CONTAINER_ROLES and current.name != "",
                  f"{page}: tab stop {describe(current)} is a visible, named control")
            if current == first:
                break
            if current.getRoleName() in ("push button", "toggle button"):
                check(mnemonic(current), f"{page}: the button {describe(current)} has a mnemonic")
        print(f"{page} tab order: " + " -> ".join(seen), flush=True)
        return seen

    def end(self, timeout=60):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            check(False, f"{self.name}: the wizard ended by itself")
            return None

    def check_no_gtk_criticals(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            lines = [line.rstrip() for line in f if "Gtk-CRITICAL" in line or "Gtk-WARNING" in line]
        check(not lines, f"{self.name}: no GTK critical or warning on stderr: {lines}")


def programming_page(w):
    """The programming page's panel, found by its heading."""
    heading = w.wait("label", contains="Step 3 of 3")
    return heading.parent


def component_lines(page):
    """The programming page's lines as a screen reader reads them: each
    'Updating: X' label with the line after it and that line's role."""
    rows = []
    controls = []
    for i in range(page.childCount):
        c = page.getChildAtIndex(i)
        if c is not None and showing(c):
            controls.append((c.getRoleName(), c.name))
    for i, (role, name) in enumerate(controls):
        if role == "label" and name.startswith("Updating: "):
            after = controls[i + 1] if i + 1 < len(controls) else (None, None)
            rows.append((name, after[1], after[0]))
    return rows


def watch_run(w, until, timeout=240):
    """The texts the program's controls took during the run, as the tree
    announced them (role and name), until a name for which `until` holds
    (or that equals it) showed.
    While the run goes on the program answers questions slowly: the
    announcements come to the listener instead."""
    from gi.repository import GLib
    seen = []
    reached = until if callable(until) else (lambda name: name == until)

    def on_name(event):
        try:
            if event.host_application.get_process_id() != w.process.pid:
                return
            name = event.any_data if isinstance(event.any_data, str) else event.source.name
            seen.append((event.source.getRoleName(), name))
            if reached(name):
                pyatspi.Registry.stop()
        except Exception:
            pass

    timed_out = []

    def give_up():
        timed_out.append(True)
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
    timer = GLib.timeout_add_seconds(timeout, give_up)
    try:
        pyatspi.Registry.start()
    finally:
        if not timed_out:
            GLib.source_remove(timer)
        pyatspi.Registry.deregisterEventListener(on_name, "object:property-change:accessible-name")
    if not any(reached(n) for _, n in seen):
        raise TimeoutError(f"timed out waiting for {until!r}")
    return seen


def whole_update():
    w = Wizard("update")
    try:
        w.wait("label", contains="Step 1 of 3")
        w.save_tree("greeting")
        w.check_tab_stops("greeting")
        w.press("Next >")

        # The versions page: Update is the default button and has the focus,
        # so that Enter updates.
        update = w.wait("push button", "Update >")
        try:
            wait_for("the focus on Update", lambda: w.focused() == update, 10)
        except TimeoutError:
            pass
        check(w.focused() == update, f"versions page: the focus is on Update, not on {describe(w.focused())}")
        check(states(update).contains(pyatspi.STATE_IS_DEFAULT), "Update is the default button")
        w.save_tree("versions")
        w.check_tab_stops("versions")

        # The details: the table names each component and its tick.
        w.press(w.wait("toggle button", contains="Show update details").name, "toggle button")
        table = w.wait("table")
        w.wait("table cell", "FPGA")
        w.save_tree("versions-details")
        w.check_tab_stops("versions-details")
        w.press(w.wait("toggle button", contains="Hide update details").name, "toggle button")

        # The version dialog, and Escape as its Cancel.
        w.press_key("Choose version...")
        dialog = w.wait("frame", "Select firmware version")
        # The title fits beside the frame's buttons: the dialog is wider than
        # the title at the width its own label's letters take, with room for
        # three frame buttons.
        label = w.wait("label", "Choose the target version:")
        letter = extents(label).width / len(label.name)
        check(extents(dialog).width >= letter * len(dialog.name) + 100,
              f"the version dialog ({extents(dialog).width} px) fits its title "
              f"({letter * len(dialog.name):.0f} px and the frame's buttons)")
        w.save_tree("version-dialog")
        key(KEY_ESCAPE)
        wait_for("the version dialog to close", lambda: not w.find("frame", "Select firmware version"), 10)
        del dialog, table

        # On every visit of the versions page Enter is Update.
        w.press("< Back")
        w.press("Next >")
        update = w.wait("push button", "Update >")
        wait_for("the focus on Update again", lambda: w.focused() == update, 10)
        key(KEY_RETURN)
        announced = watch_run(w, SUCCESS)
        w.save_tree("programming-done")
        with open(os.path.join(ARTIFACTS, "update-programming-announced.txt"), "w",
                  encoding="utf-8") as f:
            f.write("".join(f"[{role}] {name!r}\n" for role, name in announced))
        # Each component's line and its detail lines (phase and figures)
        # reached the screen reader as labels.
        labels = [name for role, name in announced if role == "label"]
        for component in COMPONENTS:
            check(f"Updating: {component}" in labels, f"the run announced the line of {component}")
        for phase in ("Preparing...", "Programming...", "Verifying..."):
            check(any(name.startswith(phase) for name in labels),
                  f"a detail line read {phase!r}: {sorted(set(labels))[:12]}")
        # The rows as they ended: every component's line is on the page.
        page = programming_page(w)
        summary = [c.name for c in page if c is not None and showing(c) and c.getRoleName() == "label"]
        print("programming page at the end:", summary, flush=True)
        for component in COMPONENTS:
            check(any(f"{component}: updated" in name for name in summary),
                  f"the page says {component} was updated")
            # Each line said how its component ended as soon as it had.
            check(f"{component}: updated" in labels,
                  f"the line of {component} announced its ending")
        check(not any(name.startswith(PHASES) for name in summary),
              f"no phase of a step that is over stays on the page: {summary}")
        gauges = [g for g in walk(w.app) if g.getRoleName() == "progress bar" and showing(g)]
        for g in gauges:
            check(g.name != "", f"the progress bar {describe(g)} has a name")
        w.check_tab_stops("programming-done")

        # After the run Escape is Cancel: the wizard closes.
        key(KEY_ESCAPE)
        code = w.end(30)
        check(code == 0, f"after a successful run Escape closes the wizard with 0, not {code}")
    finally:
        if w.process.poll() is None:
            w.process.kill()
            w.process.wait()
        w.check_no_gtk_criticals()


def escape_during_the_run():
    w = Wizard("escape", ["--time-model"])
    try:
        w.press("Next >")
        w.press_key("Update >")
        # Escape at once, without a look at the tree: while the run goes on
        # the program answers slowly, and the run would be over.
        watch_run(w, "Updating: FPGA")
        key(KEY_ESCAPE)
        # The FPGA and the controller cannot stop mid-write: Escape is taken
        # as Cancel, the page says they finish first, and the run ends.
        announced = watch_run(w, lambda name: name in (CANCELLED, SUCCESS))
        check(any("Cancel requested: the " in name for _, name in announced),
              "Escape was taken as Cancel: the page announced the cancel")
        with open(os.path.join(ARTIFACTS, "escape-programming-announced.txt"), "w",
                  encoding="utf-8") as f:
            f.write("".join(f"[{role}] {name!r}\n" for role, name in announced))
        w.save_tree("programming-ended")
        page = programming_page(w)
        shown = [c.name for c in page if c is not None and showing(c) and c.getRoleName() == "label"]
        check(not any(name.startswith(PHASES) for name in shown),
              f"after the cancel no phase of a step that is over stays on the page: {shown}")
        # The exit code is the run's: 0 when every component was updated
        # (the steps under way were the last), else 1.
        expected = 0 if any(name == SUCCESS for _, name in announced) else 1
        key(KEY_ESCAPE)
        code = w.end(30)
        check(code == expected, f"after the run Escape closes the wizard with {expected}, not {code}")
    finally:
        if w.process.poll() is None:
            w.process.kill()
            w.process.wait()
        w.check_no_gtk_criticals()


def main():
    try:
        pyatspi.Registry.getDesktop(0)
    except Exception as e:
        print(f"SKIP: the accessibility bus cannot be reached ({e})")
        return SKIP
    scenarios = [whole_update, escape_during_the_run]
    only = os.environ.get("KORVAN_A11Y_ONLY")
    for scenario in scenarios:
        if only and scenario.__name__ != only:
            continue
        print(f"== {scenario.__name__}", flush=True)
        try:
            scenario()
        except TimeoutError as e:
            check(False, f"{scenario.__name__}: {e}")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
