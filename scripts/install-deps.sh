#!/usr/bin/env bash
# Installs the dependencies that are missing (Debian or Ubuntu), by purpose:
#   scripts/install-deps.sh [build|demo|tests|package|all]...
# No group means all, so that old callers get everything. Does nothing when
# everything is present, so it also works offline.
set -euo pipefail

usage="usage: $0 [build|demo|tests|package|all]..."

# One row a package: its group, its name, and the command whose presence
# counts as the package's (a tool installed some other way will do); a row
# without a command asks dpkg.
table() {
    cat <<'EOF'
# build: what compiling the program needs; python3 too, since configuring
# looks for the interpreter that runs the tests.
build    cmake                 cmake
build    g++                   g++
build    ninja-build           ninja
build    pkg-config            pkg-config
build    python3               python3
build    libcurl4-openssl-dev
build    libmicrohttpd-dev
build    nlohmann-json3-dev
build    libzmq3-dev
# sd_notify: the service tells systemd it is ready, how it does, and that it lives.
build    libsystemd-dev
# The dashboard charts with Chart.js, built into the program.
build    libjs-chart.js

# demo: the test node that scripts/run.sh mines against. Its Whirlpool is
# OpenSSL's libcrypto, which python3 brings, and started as the demo starts
# it, it publishes no ZMQ.
demo     python3               python3

# tests: GoogleTest; OpenSSL, the hash tests' oracle and the maker of the
# TLS tests' certificate; clang and its runtimes for the sanitizer and fuzz
# stages.
tests    libgtest-dev
tests    libssl-dev
tests    openssl               openssl
tests    clang                 clang++
tests    libclang-rt-14-dev
# The node's block notifications: the test node publishes them over ZMQ.
tests    python3-zmq
# The dashboard in a real browser.
tests    chromium              chromium
# The log tests rotate the log with the real logrotate.
tests    logrotate             logrotate
# The pool tests put the Stratum test server behind a real TLS listener.
tests    stunnel4              stunnel4
# The service unit's exposure, judged by systemd itself.
tests    systemd               systemd-analyze
# The alert rules, checked by promtool and loaded by a real Prometheus.
tests    prometheus            prometheus

# package: the Debian package, dpkg-shlibdeps for its dependencies and
# lintian to judge it.
package  dpkg-dev              dpkg-shlibdeps
package  lintian               lintian
EOF
}

# What each group needs beside its own rows: every one builds first, and the
# test suite packages the build and judges the package.
implied() {
    case "$1" in
        demo) echo build ;;
        tests) echo build demo package ;;
        package) echo build ;;
    esac
}

groups=()
add_group() {
    local group implied_group
    for group in "${groups[@]}"; do
        [ "$group" = "$1" ] && return
    done
    groups+=("$1")
    for implied_group in $(implied "$1"); do
        add_group "$implied_group"
    done
}
if [ $# -eq 0 ]; then
    set -- all
fi
for arg in "$@"; do
    case "$arg" in
        build | demo | tests | package) add_group "$arg" ;;
        all) for group in build demo tests package; do add_group "$group"; done ;;
        -h | --help) echo "$usage"; exit 0 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done

packages=()
missing() {
    local name=$1 tool=$2 package
    if [ -n "$tool" ]; then
        command -v "$tool" >/dev/null 2>&1 && return 1
    else
        dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" && return 1
    fi
    for package in "${packages[@]}"; do
        [ "$package" = "$name" ] && return 1
    done
    return 0
}
while read -r group name tool; do
    case "$group" in "" | "#"*) continue ;; esac
    for wanted in "${groups[@]}"; do
        if [ "$wanted" = "$group" ] && missing "$name" "$tool"; then
            packages+=("$name")
        fi
    done
done < <(table)

if [ ${#packages[@]} -eq 0 ]; then
    exit 0
fi
echo "Installing: ${packages[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
