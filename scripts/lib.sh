# Shared by the scripts: Debian packages and the JDK.

# Installs the Debian packages among "$@" that are missing: as root with
# apt-get, otherwise it says what to install and stops.
need_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]} (install them, or run this as root)" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# CMake's FindJNI needs JAVA_HOME: take it from the javac on the PATH.
export_java_home() {
  if [ -z "${JAVA_HOME:-}" ]; then
    JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
    export JAVA_HOME
  fi
}

BASE_PACKAGES=(cmake make g++ binutils libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless nlohmann-json3-dev junit5 clang-format)

# The fuzzers: clang and its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# The ARM builds: Debian's cross compilers, GoogleTest's sources and the
# user-mode emulator.
ARM_PACKAGES=(g++-arm-linux-gnueabihf g++-aarch64-linux-gnu g++-arm-linux-gnueabi googletest
  qemu-user)

# A line for the summary that scripts/test ends with, when it runs the
# script: in the file CMIFARE_SUMMARY names.
summary_line() {
  if [ -n "${CMIFARE_SUMMARY:-}" ]; then echo "$*" >>"$CMIFARE_SUMMARY"; fi
  return 0
}

# Runs the tests of build directory $1 side by side, twice as many as there
# are cores, since most of them spend their time waiting on the line; the
# rest of the arguments go to ctest. The summary gets "$2: N of M tests
# passed", or how many failed.
run_tests() {
  local dir=$1 name=$2 log status=0 counts
  shift 2
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j"$(($(nproc) * 2))" "$@" 2>&1 | tee "$log" ||
    status=$?
  counts=$(grep -oE '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  rm -f "$log"
  if [ -z "$counts" ]; then
    summary_line "$name: no tests ran"
    status=1
  elif [ "$status" -eq 0 ]; then
    summary_line "$name: ${counts##* } of ${counts##* } tests passed"
  else
    summary_line "$name: ${counts%% *} of ${counts##* } tests FAILED"
  fi
  return "$status"
}

# Each stage's output goes to a log of its own here.
LOG_DIR=${CMIFARE_LOG_DIR:-build/logs}

# SECONDS as "1 min 56 s", or "8 s" under a minute.
duration() {
  if [ "$1" -lt 60 ]; then echo "$1 s"; else echo "$(($1 / 60)) min $(($1 % 60)) s"; fi
}

# What a failed stage's log shows: the output of each test that failed
# (ctest's line for the test and what the test printed, up to the next
# test's line) and ctest's list of them; for any other stage, the log's end.
failure_excerpt() {
  local log=$1
  if grep -q '^The following tests FAILED:' "$log"; then
    awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { failed = $0 !~ / Passed +[0-9.]+ sec$/ }
         /^[0-9]+% tests passed/ { failed = 0 }
         /^The following tests FAILED:/ { listing = 1 }
         /^Errors while running CTest/ { listing = 0 }
         failed || listing' "$log"
  else
    tail -n 40 "$log"
  fi
}

# Runs the stage NAME: "$@" under set -e, its output in LOG_DIR/FILE.log.
# When it ends, one line: the name, passed or FAILED, the time, the log; on
# failure, what went wrong (failure_excerpt) before it. Sets `stage` to the
# name, for a summary that says where a run stopped. Call it as a command
# of its own, never in a condition or a list with || or &&: there bash
# would ignore set -e inside it.
run_stage() {
  local name=$1 log=$LOG_DIR/$2.log started=$SECONDS status excerpt=""
  shift 2
  stage=$name
  mkdir -p "$LOG_DIR"
  set +e
  (set -e; "$@") >"$log" 2>&1 </dev/null
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    excerpt="$(failure_excerpt "$log")"$'\n'
  fi
  printf '%s%-24s %-7s %12s  %s\n' "$excerpt" "$name" \
    "$([ "$status" -eq 0 ] && echo passed || echo FAILED)" "$(duration $((SECONDS - started)))" "$log"
  return "$status"
}
