"""The file commands through the real GTK dialogs of the window."""
import json
import os
import threading

import pytest

from conftest import E2E_APP, AppSession
from gtk_dialogs import cancel, open_location, type_path_and_accept


class Pending:
    """A command whose answer waits for a dialog: called on a thread of its own."""

    def __init__(self, session, name, args):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(session, name, args))
        self.thread.start()

    def _run(self, session, name, args):
        self.result = session.call(name, args)

    def wait(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the command never answered"
        return self.result


def test_save_writes_the_text_where_the_user_typed(session):
    target = os.path.join(session.home, "talk.srt")
    pending = Pending(session, "save_text_file", {"suggestedName": "talk.srt", "text": "1\nhello\n"})
    type_path_and_accept("Save", target)
    assert pending.wait() == ["ok", target]
    with open(target, encoding="utf-8") as saved:
        assert saved.read() == "1\nhello\n"
    assert not [name for name in os.listdir(session.home) if name.endswith(".part")]


def test_cancelling_the_save_dialog_answers_empty_and_writes_nothing(session):
    pending = Pending(session, "save_text_file", {"suggestedName": "talk.txt", "text": "never written"})
    cancel("Save")
    assert pending.wait() == ["ok", ""]
    # GTK keeps settings of its own under .config; nothing else may appear.
    assert [name for name in os.listdir(session.home) if not name.startswith(".")] == []
    # The dialogs' remembered folders are kept only for a path the user chose.
    assert not os.path.exists(os.path.join(session.home, ".config", "diz.uroviridara.zez", "folders.json"))


def test_the_next_dialog_opens_in_the_last_folder_even_after_a_restart(folders):
    if not E2E_APP:
        pytest.skip("LUMARO_E2E_APP is not set (run through ctest)")
    home = folders[0]
    exports = os.path.join(home, "exports")
    os.makedirs(exports)
    first = AppSession(E2E_APP, *folders)
    try:
        pending = Pending(first, "save_text_file", {"suggestedName": "a.txt", "text": "a"})
        type_path_and_accept("Save", os.path.join(exports, "a.txt"))
        assert pending.wait() == ["ok", os.path.join(exports, "a.txt")]
    finally:
        first.quit()
    second = AppSession(E2E_APP, *folders)
    try:
        # Only a name is typed: the file goes to the folder the dialog opened in.
        pending = Pending(second, "save_text_file", {"suggestedName": "b.txt", "text": "b"})
        type_path_and_accept("Save", "b.txt")
        assert pending.wait() == ["ok", os.path.join(exports, "b.txt")]
    finally:
        second.quit()


def test_choosing_audio_answers_the_path_and_opens_there_next_time(session):
    folder = os.path.join(session.home, "talks")
    os.makedirs(folder)
    audio = os.path.join(folder, "talk one.wav")
    with open(audio, "wb") as made:
        made.write(b"RIFF")
    pending = Pending(session, "choose_audio_files", None)
    open_location("Open Audio", audio)
    status, paths = pending.wait()
    assert (status, json.loads(paths)) == ("ok", [audio])

    # The next dialog opens in that folder: a bare name is found there.
    pending = Pending(session, "choose_audio_files", None)
    open_location("Open Audio", "talk one.wav")
    status, paths = pending.wait()
    assert (status, json.loads(paths)) == ("ok", [audio])


def test_cancelling_the_open_dialog_answers_an_empty_list(session):
    pending = Pending(session, "choose_audio_files", None)
    cancel("Open Audio")
    assert pending.wait() == ["ok", "[]"]
