# Declaration of sondrel.PaGetInfo (pagetinfo.cpp): see cmake/declare.py.

def PaGetInfo(output: object = 0) -> _DeviceInfo:
    ("\n\tObtains info about the default audio device, returning it as a dict\n"
     "\twith the keys 'version', 'name', 'maxInChannels', 'maxOutChannels',\n"
     "\t'sampleRates' and 'formats'\n\t")
