#!/usr/bin/env bash
# timed.sh NAME COMMAND...: runs the command and says how long it took.
name=$1; shift
start=$(date +%s)
"$@"
status=$?
echo "[$name: $(( $(date +%s) - start )) s, exit $status]"
exit $status
