#!/bin/sh
# An example child for the demonstration: one line per run, appended to out.txt by the demo.
echo "script.sh ran at $(date '+%Y-%m-%d %H:%M:%S') as pid $$"
