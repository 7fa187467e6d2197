"""AudioLoop: blocks of a snippet's region, pass after pass. Snippets hold the
values 0, 1, 2, ... so that every block shows which indices it came from."""

import numpy as np
import pytest

import sondrel
from sound_files import audiodata_with
from tracebacks import innermost_entry

def counting(n, tmp_path):
    return sondrel.AudioSnippet(data=audiodata_with(np.arange(n), tmp_path))


def r(a, b):
    return list(range(a, b))


Z4 = [0, 0, 0, 0]

# (values in the snippet, loop keywords, requests, the blocks answered)
CASES = {
    "to the end, last value included": (10, {}, [4] * 5, [r(0, 4), r(4, 8), [8, 9], [], []]),
    "forever": (10, {"loops": -1}, [4] * 7, [r(0, 4), r(4, 8), [8, 9]] * 2 + [r(0, 4)]),
    "pass ending on a block boundary": (8, {"loops": -1}, [4] * 5, [r(0, 4), r(4, 8)] * 2 + [r(0, 4)]),
    "region, one extra pass": (10, {"offset": 2, "length": 4, "loops": 1}, [3] * 6,
                               [[2, 3, 4], [5], [2, 3, 4], [5], [], []]),
    "region past the array's end": (10, {"offset": 8, "length": 4}, [3] * 3, [[8, 9], [], []]),
    "offset beyond the array": (10, {"offset": 20, "loops": 1}, [4] * 3, [Z4, Z4, []]),
    "offset at the array's end": (10, {"offset": 10}, [4] * 2, [Z4, []]),
    "empty snippet, forever": (0, {"loops": -1}, [4] * 3, [Z4] * 3),
    "other negative loops: one pass": (10, {"loops": -2}, [6] * 3, [r(0, 6), r(6, 10), []]),
    "requests beyond the array": (10, {"loops": 2}, [25] * 4, [r(0, 10)] * 3 + [[]]),
    "negative offset reads as 0": (10, {"offset": -3}, [4] * 4, [r(0, 4), r(4, 8), [8, 9], []]),
    "requests of nothing end nothing": (6, {}, [0, 4, 0, 4, 0], [[], r(0, 4), [], [4, 5], []]),
    "whole array per request": (4, {"loops": 1}, [4] * 3, [r(0, 4), r(0, 4), []]),
}


@pytest.mark.parametrize("n, kwargs, requests, blocks", CASES.values(), ids=CASES.keys())
def test_blocks(tmp_path, n, kwargs, requests, blocks):
    loop = sondrel.AudioLoop(audiosnippet=counting(n, tmp_path), **kwargs)
    got = [loop._grabdata(k) for k in requests]
    assert all(b.dtype == np.float32 for b in got)
    assert [b.tolist() for b in got] == blocks


def test_looping_source_feeds_a_consumer_without_a_gap(tmp_path):
    # _collectdata stops at an empty block: a loop meant to play for ever must never give one.
    gatherer = sondrel._audiobase()
    gatherer.setinput(sondrel.AudioLoop(audiosnippet=counting(8, tmp_path), loops=-1))
    got = [gatherer._collectdata(20) for _ in range(4)]
    assert [len(block) for block in got] == [20] * 4
    assert np.concatenate(got).tolist() == (r(0, 8) * 10)[:80]


def test_blocks_are_views_of_the_snippet(tmp_path):
    s = counting(10, tmp_path)
    block = sondrel.AudioLoop(audiosnippet=s)._grabdata(4)
    assert np.shares_memory(block, s._audiodata().getarray())


def test_restart_after_the_end(tmp_path):
    loop = sondrel.AudioLoop(audiosnippet=counting(5, tmp_path), offset=1, loops=0)
    assert loop._grabdata(10).tolist() == [1, 2, 3, 4]
    assert len(loop._grabdata(10)) == 0
    assert loop.restart() is None
    assert loop._grabdata(10).tolist() == [1, 2, 3, 4]


def test_setoffset_mid_pass_keeps_position(tmp_path):
    loop = sondrel.AudioLoop(audiosnippet=counting(20, tmp_path), loops=-1)
    assert loop._grabdata(2).tolist() == [0, 1]
    assert loop.setoffset(5) is None
    assert loop._grabdata(3).tolist() == [7, 8, 9]


def test_setlength_below_position_starts_the_next_pass(tmp_path):
    loop = sondrel.AudioLoop(audiosnippet=counting(10, tmp_path), loops=-1)
    assert loop._grabdata(4).tolist() == r(0, 4)
    loop.setlength(length=2)
    assert loop._grabdata(4).tolist() == [0, 1]
    assert loop._grabdata(4).tolist() == [0, 1]


def test_setlength_below_position_on_the_last_pass_ends(tmp_path):
    loop = sondrel.AudioLoop(audiosnippet=counting(10, tmp_path), loops=0)
    loop._grabdata(4)
    loop.setlength(2)
    assert len(loop._grabdata(4)) == 0


def test_stretched_snippet_plays_new_data_next_block(tmp_path):
    s = counting(4, tmp_path)
    loop = sondrel.AudioLoop(audiosnippet=s, loops=-1)
    assert loop._grabdata(2).tolist() == [0, 1]
    s.stretch(2)
    assert loop._grabdata(4).tolist() == [1, 1, 2, 2]


def test_failing_step_keeps_the_loop_where_it_was(tmp_path):
    loop = sondrel.AudioLoop(audiosnippet=counting(10, tmp_path))
    loop._grabdata(3)
    loop.setoffset("three")
    with pytest.raises(TypeError) as raised:
        loop._grabdata(3)
    assert innermost_entry(raised).name == "sondrel.AudioLoop._grabdata"
    loop.setoffset(0)
    assert loop._grabdata(3).tolist() == [3, 4, 5]


def test_loop_without_snippet():
    with pytest.raises(AttributeError) as raised:
        sondrel.AudioLoop()._grabdata(4)
    assert innermost_entry(raised).name == "sondrel.AudioLoop._grabdata"


def test_negative_request_is_refused(tmp_path):
    with pytest.raises(Exception, match=r"^AudioLoop\._grabdata: leng must not be negative"):
        sondrel.AudioLoop(audiosnippet=counting(4, tmp_path))._grabdata(-1)


def test_type_and_argument_counts():
    assert sondrel.AudioLoop.__bases__ == (sondrel._audiobase,)
    loop = sondrel.AudioLoop(None, 0, -1, 0)
    with pytest.raises(TypeError):
        loop.restart(1)
    with pytest.raises(TypeError):
        sondrel.AudioLoop(bogus=1)
