#!/bin/sh
# scripts/fuzz refuses a command line it cannot follow with exit code 2 and a
# message before it installs or builds anything.
set -u
repo=$1
failed=0
check() {
  expected=$1
  shift
  message=$("$repo/scripts/fuzz" "$@" 2>&1 >/dev/null </dev/null)
  code=$?
  if [ "$code" -ne 2 ] || ! printf '%s\n' "$message" | grep -q "^scripts/fuzz: $expected"; then
    echo "scripts/fuzz $*: exit $code, said: $message"
    failed=1
  fi
}
check "unknown target: reply_fuz" 1 reply_fuz
check "unknown target: zipfuzz" 60 reply_fuzz zipfuzz
check "neither seconds nor a target: reply_fuz" reply_fuz
check "neither seconds nor a target: -5" -5
check "neither seconds nor a target: 1.5" 1.5
check "seconds must be a whole number from 1 to 2147483647: 0" 0
check "seconds must be a whole number from 1 to 2147483647: 000" 000
check "seconds must be a whole number from 1 to 2147483647: 2147483648" 2147483648 xml_text_fuzz
check "seconds must be a whole number from 1 to 2147483647: 4294967297" 4294967297 xml_text_fuzz
check "seconds must be a whole number from 1 to 2147483647: 99999999999999999999999" 99999999999999999999999
exit $failed
