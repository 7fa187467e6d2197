# Declarations of PaAudioDevice (paaudiodevice.cpp): see cmake/declare.py.

class PaAudioDevice:
    ("\n"
     "\tClass for audio device operations, as well as\n"
     "\tutilities for reading/converting WAV files.\n"
     "\t\n"
     "\tConstructor keyword parameters:\n"
     "\t\n"
     "\t    - samplerate (default 44100)\n"
     "\t    - channels   (default 2)\n"
     "\t    - format     ('int8', 'int16', 'int32', default 'int16')\n"
     "\t    - nframes    (frames per buffer, default 4096)\n"
     "\t    - inbufs     (max number of input buffers, default 16)\n"
     "\t\n"
     "\tRaises an exception if PaAudioDevice initialization failed.\n"
     "\t")
    def __init__(
        self, samplerate: SupportsInt = 44100, channels: SupportsInt = 2, format: str = 'int16',
        nframes: SupportsInt = 4096, inbufs: object = 16, **kwargs: object,
    ) -> None: ...
    def _monitor_start(self) -> None: ...
    def _monitor_stop(self) -> None: ...
    def _tick(self) -> None: ...
    def _monitor_start_real(self) -> None: ...
    def attach(self, link: AudioSnippet | AudioLoop | Plugin) -> None: ...
    def open(self) -> None: ...
    def close(self) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def abort(self) -> None: ...
    def is_active(self) -> int: ...
    def reset_reduction(self) -> None:
        ("Sets the playback gain back to 1. A buffer is played at the present gain,\n"
         "at its own level while that is 1; one whose peak times 1.1 would pass full\n"
         "scale lowers the gain to bring that peak to 1/1.1 of full scale, and what\n"
         "follows plays at the lowered gain until start() or this call.")
    def _underruns(self) -> int:
        ("Stream callbacks that found no filled buffer, and underflows the audio library\n"
         "reported, while a source was attached and playback had begun\n"
         "(for benchmarks).")
