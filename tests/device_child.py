"""Code the device tests run in child interpreters (PortAudio is process-wide),
and the way they run it: pointed at the test audio server, results back as JSON."""

import textwrap

from conftest import child_result

# Sources written in Python, for the engine: AudioLoop subclasses that override
# _grabdata, so the engine pulls from them as from any loop.
PRELUDE = textwrap.dedent('''
    import contextlib, gc, io, json, sys, time
    import numpy as np
    import sondrel

    class Blocks(sondrel.AudioLoop):
        """Plays `data` once, in blocks of at most `block` values; records each leng asked."""
        def __init__(self, data, block=1 << 30, loops=0):
            self.data = np.asarray(data, dtype="f")
            self.block, self.loops, self.pos, self.asked = block, loops, 0, []
        def _grabdata(self, leng):
            self.asked.append(leng)
            if self.pos >= len(self.data) and self.loops != 0:
                self.pos, self.loops = 0, self.loops - 1
            n = min(leng, self.block, len(self.data) - self.pos)
            out = self.data[self.pos:self.pos + n]
            self.pos += n
            return out
        def done(self):
            return self.pos >= len(self.data) and self.loops == 0

    def play(device, *sources, settle=0.6):
        """Starts the device, waits until every source has given all it has and
        the last buffers were played, then stops and closes it."""
        for s in sources:
            device.attach(s)
        device.open()
        device.start()
        deadline = time.monotonic() + 60
        while not all(s.done() for s in sources) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(settle)
        device.stop()
        device.close()

    def run_for(device, seconds):
        """Plays a quiet endless source on device for some seconds, then stops it;
        returns the source and what stop() printed."""
        source = Blocks(np.full(1 << 22, 0.1, dtype="f"), loops=-1)
        device.attach(source)
        device.open()
        device.start()
        time.sleep(seconds)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            device.stop()
        return source, out.getvalue()

    class CyclicDevice(sondrel.PaAudioDevice):
        pass

    def running_in_a_cycle():
        """A device playing a source forever, kept alive only by a reference to itself."""
        d = CyclicDevice()
        d.me = d
        d.attach(Blocks(np.full(1 << 20, 0.25, dtype="f"), loops=-1))
        d.open()
        d.start()
        return d

    def attempt(fn):
        """What fn() did: ("ok", value, printed) or ("err", exception class, message, printed)."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                return ["ok", fn(), out.getvalue()]
            except Exception as e:
                return ["err", type(e).__name__, str(e), out.getvalue()]

    def report(value):
        print("RESULT " + json.dumps(value))
''')


def run_child(body, env, timeout=120):
    """Runs PRELUDE + body in a child; returns what it passed to report()."""
    return child_result(PRELUDE + textwrap.dedent(body), env=env, timeout=timeout)
