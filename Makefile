# The two commands; each sets a fresh machine up by itself first.
.PHONY: test demo

test:
	tools/test.sh

demo:
	tools/demo.sh
