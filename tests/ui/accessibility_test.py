"""The desktop program as assistive technology sees it, through AT-SPI.

Run by accessibility_test.sh, which gives it a virtual X server, a session
bus and an empty home.  It starts the program in a folder that holds a key
pair and a file, and reads the accessibility tree as a screen reader does:
the roles and names of the window, its buttons, the file dialogs, the
questions, the progress window and the message boxes, and where the focus
goes after each action.  Keys are pressed through the X server (xdotool), as
a person at the keyboard presses them.

Usage: accessibility_test.py PROGRAM FAULT_PRELOAD WORK_DIR
The folder WORK_DIR holds privateKey.txt, publicKey.txt and notes.txt.  The
key's open() waits (the fault library's FILECRYPT_FAULT_OPEN_WAITS) until
the file "go" appears in WORK_DIR, so the progress window comes up for as
long as the test needs it.
"""
import os
import subprocess
import sys
import time
import unittest
import warnings

import pyatspi
from gi.repository import GLib

PROGRAM, PRELOAD, WORK = sys.argv[1:4]
APP_NAME = "rsa-file-crypt"
TITLE = "RSA Encryption Software"
BUTTONS = ["Generate New Keys", "Encrypt", "Decrypt"]

focus_events = []  # (role, name) of each object that gained the focus


def on_focus(event):
    if event.detail1 == 1:
        try:
            focus_events.append((event.source.getRoleName(), event.source.name))
        except Exception:  # the object went away meanwhile
            pass


def pump(seconds):
    """Lets events arrive for `seconds`."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.02)


def wait_for(what, condition, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
        except Exception:  # a tree that changes while it is read
            value = None
        if value:
            return value
        pump(0.05)
    raise AssertionError("timed out waiting for %s; the program shows %s" % (what, top_levels()))


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == APP_NAME and app.get_process_id() == Program.process.pid:
            return app
    return None


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


def top_level(name, role=None):
    """The program's showing top-level window of this name (and role)."""
    app = application()
    for window in app or []:
        if window is not None and window.name == name and showing(window):
            if role is None or window.getRole() == role:
                return window
    return None


def top_levels():
    app = application()
    return [(w.getRoleName(), w.name) for w in app or [] if w is not None and showing(w)]


def descendants(acc):
    for child in acc:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find(acc, role, name=None):
    for child in descendants(acc):
        if child.getRole() == role and (name is None or child.name == name) and showing(child):
            return child
    return None


def buttons_of(acc):
    return [b.name for b in descendants(acc) if b.getRole() == pyatspi.ROLE_PUSH_BUTTON and showing(b)]


def press(button):
    """Presses a button by its AT-SPI action, as a screen reader's user does."""
    with warnings.catch_warnings():
        # pyatspi calls Atspi functions for actions that newer versions mark deprecated.
        warnings.simplefilter("ignore", DeprecationWarning)
        action = button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("Press") if "Press" in names else 0)


def give_keyboard_to(window_title):
    """Gives the keyboard to the window titled `window_title`, as a window
    manager would on a click; there is none here."""
    pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in window_title) + "$"
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], capture_output=True,
                           text=True, timeout=10).stdout.split()
    if not found:
        raise AssertionError("no X window is titled " + window_title)
    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], check=True, timeout=10)


def key(name, window_title):
    """Presses the key `name` in the window titled `window_title`."""
    give_keyboard_to(window_title)
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True, timeout=10)


def focused(acc):
    return acc.getState().contains(pyatspi.STATE_FOCUSED)


def main_button(name):
    return find(top_level(TITLE, pyatspi.ROLE_FRAME), pyatspi.ROLE_PUSH_BUTTON, name)


class Program:
    process = None
    # For each action, whether the focus came back to the button that started
    # it: asserted together by the last step.
    focus_returned = {}


class AccessibilityTest(unittest.TestCase):
    """Steps of one session with the program, in the order of their names."""

    @classmethod
    def setUpClass(cls):
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LD_PRELOAD=PRELOAD,
                   FILECRYPT_FAULT_OPEN_WAITS="publicKey.txt:" + os.path.join(WORK, "go"))
        env.pop("QT_QPA_PLATFORM", None)
        Program.process = subprocess.Popen([PROGRAM], cwd=WORK, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL)
        wait_for("the window in the accessibility tree", lambda: top_level(TITLE))
        give_keyboard_to(TITLE)

    @classmethod
    def tearDownClass(cls):
        Program.process.terminate()
        Program.process.wait(10)

    def tearDown(self):
        # A step that failed half-way leaves its dialog or box up; the next
        # step starts from the main window alone.
        for role, name in top_levels():
            if (role, name) != ("frame", TITLE):
                try:
                    key("Escape", name)
                except Exception:
                    pass

    def note_focus(self, action, name, after):
        """Notes whether, after event number `after`, a focus event came for the
        main window's button `name`, which then has the focus."""
        # With a window manager the main window takes the keyboard back when
        # a dialog or box of its closes; here the test gives it back, and Qt
        # then hands it to the window's own focus widget.
        give_keyboard_to(TITLE)
        try:
            wait_for("the focus on \"%s\"" % name,
                     lambda: ("push button", name) in focus_events[after:] and focused(main_button(name)), 5)
            Program.focus_returned[action] = True
        except AssertionError:
            Program.focus_returned[action] = "went to %s" % (focus_events[after:] or "nothing")

    def answer_file_dialog(self, title, path):
        """Types `path` into the file dialog titled `title` and opens it."""
        dialog = wait_for("the file dialog \"%s\"" % title, lambda: top_level(title, pyatspi.ROLE_DIALOG))
        edit = wait_for("its file name field", lambda: find(dialog, pyatspi.ROLE_TEXT))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # as for actions
            edit.queryEditableText().setTextContents(path)
        press(wait_for("its Open button", lambda: find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Open")))
        wait_for("the file dialog to close", lambda: top_level(title) is None)

    def test_1_window_and_its_buttons(self):
        self.assertEqual(top_levels(), [("frame", TITLE)])
        window = top_level(TITLE)
        self.assertEqual(window.getRole(), pyatspi.ROLE_FRAME)
        self.assertEqual(buttons_of(window), BUTTONS)
        for name in BUTTONS:
            self.assertTrue(main_button(name).getState().contains(pyatspi.STATE_FOCUSABLE), name)
        wait_for("the focus on the first button", lambda: focused(main_button("Generate New Keys")))

    def test_2_replace_key_pair_question(self):
        start = len(focus_events)
        key("Return", TITLE)  # "Generate New Keys" has the focus
        box = wait_for("the question", lambda: top_level("Replace Key Pair?"))
        self.assertEqual(box.getRoleName(), "alert")
        self.assertEqual(buttons_of(box), ["Replace", "Cancel"])
        self.assertTrue(find(box, pyatspi.ROLE_LABEL) is not None)
        self.assertIn("already holds a key pair", " ".join(
            l.name for l in descendants(box) if l.getRole() == pyatspi.ROLE_LABEL))
        wait_for("the focus on Cancel", lambda: focused(find(box, pyatspi.ROLE_PUSH_BUTTON, "Cancel")))
        key("Escape", "Replace Key Pair?")
        wait_for("the question to close", lambda: top_level("Replace Key Pair?") is None)
        self.note_focus("Replace Key Pair? cancelled", "Generate New Keys", start)

    def test_3_progress_window_and_cancel(self):
        start = len(focus_events)
        press(main_button("Encrypt"))
        self.answer_file_dialog("Open", os.path.join(WORK, "notes.txt"))
        self.answer_file_dialog("Select Public Key", os.path.join(WORK, "publicKey.txt"))
        # The key's open waits: the progress window comes up after half a second.
        progress = wait_for("the progress window", lambda: top_level(TITLE, pyatspi.ROLE_DIALOG))
        bar = wait_for("its progress bar", lambda: find(progress, pyatspi.ROLE_PROGRESS_BAR))
        self.assertEqual(bar.name, "Encrypting notes.txt…")
        self.assertEqual(buttons_of(progress), ["Cancel"])
        press(find(progress, pyatspi.ROLE_PUSH_BUTTON, "Cancel"))
        # Cancelled, the window goes at once; the work stops once the open returns.
        wait_for("the progress window to close", lambda: top_level(TITLE, pyatspi.ROLE_DIALOG) is None)
        open(os.path.join(WORK, "go"), "w").close()
        for name in BUTTONS:
            wait_for("the buttons enabled", lambda: main_button(name).getState().contains(pyatspi.STATE_ENABLED))
        self.assertFalse(os.path.exists(os.path.join(WORK, "notes.txt.enc")))
        self.note_focus("progress window cancelled", "Encrypt", start)

    def test_4_success_box(self):
        self.assertTrue(os.path.exists(os.path.join(WORK, "go")))
        start = len(focus_events)
        press(main_button("Encrypt"))
        self.answer_file_dialog("Open", os.path.join(WORK, "notes.txt"))
        self.answer_file_dialog("Select Public Key", os.path.join(WORK, "publicKey.txt"))
        box = wait_for("the Success box", lambda: top_level("Success"))
        self.assertEqual(box.getRoleName(), "alert")
        self.assertEqual(buttons_of(box), ["OK"])
        self.assertIsNotNone(find(box, pyatspi.ROLE_LABEL, "File encrypted successfully!"))
        key("Return", "Success")
        wait_for("the Success box to close", lambda: top_level("Success") is None)
        self.assertTrue(os.path.exists(os.path.join(WORK, "notes.txt.enc")))
        self.note_focus("Success box dismissed", "Encrypt", start)

    def test_5_replace_file_question(self):
        press(main_button("Encrypt"))
        self.answer_file_dialog("Open", os.path.join(WORK, "notes.txt"))
        self.answer_file_dialog("Select Public Key", os.path.join(WORK, "publicKey.txt"))
        box = wait_for("the question", lambda: top_level("Replace File?"))
        self.assertEqual(box.getRoleName(), "alert")
        self.assertEqual(buttons_of(box), ["Replace", "Cancel"])
        press(find(box, pyatspi.ROLE_PUSH_BUTTON, "Cancel"))
        wait_for("the question to close", lambda: top_level("Replace File?") is None)

    def test_6_error_box(self):
        start = len(focus_events)
        press(main_button("Decrypt"))
        self.answer_file_dialog("Open", os.path.join(WORK, "notes.txt.enc"))
        self.answer_file_dialog("Select Private Key", os.path.join(WORK, "notes.txt"))
        box = wait_for("the Error box", lambda: top_level("Error"))
        self.assertEqual(box.getRoleName(), "alert")
        self.assertIn("OK", buttons_of(box))
        self.assertTrue(any("notes.txt" in l.name for l in descendants(box) if l.getRole() == pyatspi.ROLE_LABEL))
        key("Return", "Error")
        wait_for("the Error box to close", lambda: top_level("Error") is None)
        self.note_focus("Error box dismissed", "Decrypt", start)

    # However an action ended, the focus event puts the keyboard back on the
    # button that started it.
    def test_7_focus_returns_to_the_button_that_started_the_action(self):
        print("focus after each action:", Program.focus_returned, file=sys.stderr)
        self.assertEqual(len(Program.focus_returned), 4, Program.focus_returned)
        self.assertEqual(Program.focus_returned, {action: True for action in Program.focus_returned})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
