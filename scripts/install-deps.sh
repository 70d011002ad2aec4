#!/usr/bin/env bash
# Installs what building and testing vorn needs, from Debian's packages only.
# Safe to run again: apt-get skips what is already there.
#
# The monitored services are installed as test peers: the tests start each
# server themselves on loopback with a throw-away directory. No package may
# start its system service here, so a policy-rc.d refuses every start while
# apt-get runs.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libudns-dev libbson-dev libmongoc-dev
  # the sanitizer build and the fuzz targets: clang with its runtimes
  # (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
  clang libclang-rt-dev
  procps iproute2 util-linux
  # test peers
  redis-server memcached beanstalkd
  mariadb-server mariadb-client libmariadb3
  postgresql postgresql-client libpq5
  apache2 apache2-utils nginx-light php8.2-fpm
  rabbitmq-server sphinxsearch
  fuse3 libfuse3-dev
  # the collector: gzip for /metrics, Prometheus as its test peer, a browser
  # for its status page, clang's libFuzzer for its decoder
  zlib1g-dev prometheus chromium clang libclang-rt-14-dev
  # the Debian package and its checks
  lintian systemd
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
