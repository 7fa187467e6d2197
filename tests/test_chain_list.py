"""_audiolist: its links played one after the other, in the pair form and in the
plain form, then silence for ever."""

import numpy as np
import pytest

import sondrel
from sound_files import audiodata_with
from tracebacks import innermost_entry

ENDED = "('Link ended, currlink is now ', {})\n"


class PairSource:
    """A source in the pair form: hands out its values, at most `most` per request
    (or `most` whatever was asked, when greedy), flagging the block that holds its
    last value; after that it answers empty blocks, flagged."""

    def __init__(self, values, most, greedy=False, flags=True):
        self.values, self.most, self.greedy, self.flags = list(values), most, greedy, flags
        self.pos, self.restarts = 0, 0

    def restart(self):
        self.pos = 0
        self.restarts += 1

    def _grabdata(self, leng):
        n = self.most if self.greedy else min(self.most, leng)
        block = np.array(self.values[self.pos:self.pos + n], dtype="f")
        self.pos += len(block)
        return block, self.flags and self.pos >= len(self.values)


def loop_over(n, tmp_path, **kwargs):
    data = audiodata_with(np.arange(n), tmp_path)
    return sondrel.AudioLoop(audiosnippet=sondrel.AudioSnippet(data=data), **kwargs)


def test_empty_list_answers_silence(capsys):
    got = sondrel._audiolist()._grabdata(4)
    assert got.dtype == np.float32 and got.tolist() == [0, 0, 0, 0]
    assert capsys.readouterr().out == ""


def make_links(kind, tmp_path):
    if kind == "pair form":
        return [PairSource([1, 2, 3], most=2), PairSource([7, 8, 9], most=3)]
    if kind == "plain form (loops)":
        return [loop_over(5, tmp_path), loop_over(3, tmp_path)]
    if kind == "empty answer without flag":
        return [PairSource([1], most=1, flags=False), PairSource([5, 6], most=2, flags=False)]
    if kind == "mixed":
        return [loop_over(2, tmp_path), PairSource([7, 8], most=1)]
    raise AssertionError(kind)


# (links, requests, blocks answered, lines printed)
CASES = {
    "pair form": ([3, 3, 3], [[1, 2, 3], [7, 8, 9], [0, 0, 0]], [ENDED.format(1), ENDED.format(-1)]),
    "plain form (loops)": ([4, 4, 4], [[0, 1, 2, 3], [4, 0, 1, 2], [0, 0, 0, 0]],
                           [ENDED.format(1), ENDED.format(-1)]),
    "empty answer without flag": ([2, 3], [[1, 5], [6, 0, 0]], [ENDED.format(1), ENDED.format(-1)]),
    "mixed": ([5, 2], [[0, 1, 7, 8, 0], [0, 0]], [ENDED.format(1), ENDED.format(-1)]),
}


@pytest.mark.parametrize("kind", CASES)
def test_links_in_turn(tmp_path, capsys, kind):
    requests, blocks, lines = CASES[kind]
    lst = sondrel._audiolist()
    for link in make_links(kind, tmp_path):
        assert lst.append(link) is None
    capsys.readouterr()
    got = [lst._grabdata(k) for k in requests]
    assert [b.tolist() for b in got] == blocks
    assert all(b.dtype == np.float32 for b in got)
    assert capsys.readouterr().out == "".join(lines)


def test_surplus_is_kept_and_reported(capsys):
    lst = sondrel._audiolist()
    lst.append(PairSource([1, 2, 3, 4, 5], most=5, greedy=True))
    assert lst._grabdata(3).tolist() == [1, 2, 3, 4, 5]
    assert capsys.readouterr().out == ENDED.format(-1) + "('UNEXPECTED sofar=', 5, ' leng=', 3)\n"


def test_request_of_nothing_ends_no_plain_link(tmp_path):
    lst = sondrel._audiolist()
    lst.append(loop_over(3, tmp_path))
    assert lst._grabdata(0).tolist() == []
    assert lst._grabdata(3).tolist() == [0, 1, 2]


def test_append_restarts_only_when_nothing_plays():
    a, b, c = PairSource([1], 1), PairSource([2], 1), PairSource([3], 1)
    lst = sondrel._audiolist()
    lst.append(a)
    lst.append(b)
    assert (a.restarts, b.restarts) == (1, 0)
    lst._grabdata(3)  # both end: silence follows
    lst.append(c)     # the list's first link is current again; only c restarts
    assert (a.restarts, b.restarts, c.restarts) == (1, 0, 1)
    assert lst._grabdata(1).tolist() == [3]  # a and b, spent and not restarted, end at once


def test_restart_rewinds_every_link(capsys):
    a, b = PairSource([1, 2], 2), PairSource([3], 1)
    lst = sondrel._audiolist()
    lst.append(a)
    lst.append(b)
    lst._grabdata(5)
    assert lst.restart() is None
    assert (a.restarts, b.restarts) == (2, 1)
    assert lst._grabdata(3).tolist() == [1, 2, 3]


def test_restart_of_empty_list_stays_silent(capsys):
    lst = sondrel._audiolist()
    lst.restart()
    assert lst._grabdata(2).tolist() == [0, 0]
    assert capsys.readouterr().out == ""


def test_getlinks_is_the_list_itself():
    lst = sondrel._audiolist()
    links = lst._getlinks()
    assert links == [] and links is lst._getlinks()
    lst.append(PairSource([1], 1))
    assert len(links) == 1


@pytest.mark.parametrize("answer, error, message", [
    ((np.zeros(1, "f"),), ValueError, "^unpack sequence of wrong size$"),
    ((np.zeros(1, "f"), True, 0), ValueError, "^unpack sequence of wrong size$"),
    (7, TypeError, "not a sequence"),
])
def test_malformed_answers(answer, error, message):
    class Odd:
        def restart(self):
            pass

        def _grabdata(self, leng):
            return answer

    lst = sondrel._audiolist()
    lst.append(Odd())
    with pytest.raises(error, match=message) as raised:
        lst._grabdata(2)
    assert innermost_entry(raised).name == "sondrel._audiolist._grabdata"


def test_shortened_list_raises_index_error():
    lst = sondrel._audiolist()
    lst.append(PairSource([1, 2], 1))
    lst.append(PairSource([3], 1))
    lst._grabdata(2)
    del lst._getlinks()[:]
    with pytest.raises(IndexError):
        lst._grabdata(1)


def test_link_without_restart():
    lst = sondrel._audiolist()
    with pytest.raises(AttributeError) as raised:
        lst.append(object())
    assert innermost_entry(raised).name == "sondrel._audiolist.append"
    assert len(lst._getlinks()) == 1


def test_negative_request_is_refused():
    with pytest.raises(Exception, match=r"^_audiolist\._grabdata: leng must not be negative"):
        sondrel._audiolist()._grabdata(-2)


def test_type_and_argument_counts():
    assert sondrel._audiolist.__bases__ == (object,)
    with pytest.raises(TypeError):
        sondrel._audiolist(1)
    with pytest.raises(TypeError):
        sondrel._audiolist()._getlinks(1)
