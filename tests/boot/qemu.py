"""What the boot harnesses share about running QEMU and the peers it talks to.

socket_folder(): the folder for the UNIX sockets of a run (QEMU's monitor,
swtpm's control channel). A socket's path holds at most 107 bytes, which a
run folder in the build tree of a deep checkout passes ("UNIX socket path
... is too long"), so the sockets live in a private folder of their own
under /tmp instead.
"""
import contextlib
import shutil
import tempfile

SOCKET_ROOT = '/tmp'


@contextlib.contextmanager
def socket_folder():
    """A new folder under /tmp that only this user can enter (mode 0700),
    removed with what it holds when the block ends, however it ends."""
    folder = tempfile.mkdtemp(prefix='boot-', dir=SOCKET_ROOT)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
