"""What the playback engine must put out, computed independently in numpy: the
device buffers of a mix of sources, each one whose peak would pass full scale
turned down to 1/1.1 of it, in each sample format, and how the test audio
server turns each format into the 16-bit samples it records."""

import numpy as np

F32 = np.float32


def device_blocks(sources, nframes):
    """The mix of each device buffer (float32, one value a frame): every source
    gives nframes values a buffer until it runs out, its last block completed
    with silence; a buffer is made while any source still has values."""
    length = max(len(s) for s in sources)
    blocks = []
    for start in range(0, length, nframes):
        mix = None
        for s in sources:
            block = np.zeros(nframes, F32)
            part = np.asarray(s[start:start + nframes], F32)
            if len(part) == 0:
                continue
            block[:len(part)] = part
            mix = block if mix is None else (mix + block).astype(F32)
        blocks.append(mix)
    return blocks


def normalize(blocks, channels):
    """Each buffer at the present gain, which a buffer whose largest finite magnitude
    times 1.1 passes full scale lowers to bring it to 1/1.1 of full scale, as the
    engine does it (float32 gain carried from buffer to buffer); non-finite
    values become 0. Returns (scaled values as float64, frames × channels) per buffer."""
    reduction = F32(1.0)
    out = []
    for mix in blocks:
        m = np.repeat(mix, channels).astype(F32)
        finite = np.isfinite(m)
        v = (m[finite] * reduction).astype(F32).astype(np.float64)
        maxpos = v[v > 0].max(initial=0.0) * 1.1
        maxneg = (-v[v < 0]).max(initial=0.0) * 1.1
        peak = maxneg if maxneg > maxpos else maxpos
        if peak > 1.0:  # only a mix that would pass full scale is turned down
            reduction = F32(reduction * F32(1.0 / peak))
        scaled = np.zeros(len(m))
        scaled[finite] = m[finite].astype(np.float64) * float(reduction)
        out.append(scaled.reshape(-1, channels))
    return out


def as_format(scaled, fmt):
    """The device samples of scaled values (|v| < 1) in format fmt."""
    if fmt == "int16":
        return np.trunc(scaled * 32768.0).astype(np.int16)
    if fmt == "int32":
        return np.trunc(scaled * 2147483648.0).astype(np.int32)
    if fmt == "int8":
        return np.trunc(scaled * 128.0).astype(np.int8)
    if fmt == "uint8":
        return (128 + np.trunc(scaled * 128.0)).astype(np.uint8)
    if fmt == "float32":
        return scaled.astype(F32)
    raise ValueError(fmt)


def as_recorded(samples, fmt):
    """The 16-bit value the audio server records for each device sample, and the
    tolerance of that conversion (exact but for float32, which it rounds)."""
    if fmt == "int16":
        return samples.astype(np.int16), 0
    if fmt == "int32":
        return (samples.astype(np.int64) >> 16).astype(np.int16), 0
    if fmt == "int8":
        return (samples.astype(np.int16) << 8), 0
    if fmt == "uint8":
        return ((samples.astype(np.int16) - 128) << 8), 0
    if fmt == "float32":
        return np.round(samples.astype(np.float64) * 32767.0).astype(np.int16), 2
    raise ValueError(fmt)


def expected_recording(sources, nframes, channels=2, fmt="int16"):
    """The recorded int16 frames of playing `sources` together, and the tolerance."""
    buffers = normalize(device_blocks(sources, nframes), channels)
    recorded = [as_recorded(as_format(b, fmt), fmt) for b in buffers]
    return np.concatenate([r for r, _ in recorded]), recorded[0][1]
