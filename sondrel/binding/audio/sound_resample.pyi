# Declaration of sondrel.resample (sound_resample.cpp): see cmake/declare.py.

def resample(
    audio: numpy.typing.NDArray[Any], from_rate: SupportsFloat, to_rate: SupportsFloat, quality: str = "hq",
) -> numpy.typing.NDArray[Any]:
    ("Converts audio (channels, frames), or (frames,) for one channel, of float32\n"
     "or float64 values from from_rate to to_rate with libsoxr and returns an array\n"
     "of the same type and channels, round(frames * to_rate / from_rate) frames\n"
     "long. quality: libsoxr's recipe, 'quick', 'low', 'mq', 'hq' or 'vhq'.")
