"""List a real plug-in's parameters, change one, and run a block of sound through it."""
import numpy, sondrel

plugin = sondrel.VstPlugin(dll="/usr/lib/vst/lsp-plugins/compressor-stereo.so")
for i in range(plugin.num_params()):
    print(i, plugin.param_name(i), plugin.param_label(i), plugin.param_display(i))
plugin.set_param(1, 0.8)
print("input gain is now", plugin.param_display(1), plugin.param_label(1))

block = numpy.sin(numpy.arange(512, dtype="f") / 8)   # the input, fed to both plug-in inputs
left, right = numpy.zeros(512, "f"), numpy.zeros(512, "f")
plugin._process(block, left, right)
print("peak in", abs(block).max(), "peak out", abs(left).max())
