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
