#!/usr/bin/env bash
# One entry point for a fresh machine:
#   scripts/dev.sh serve   set everything up, then start the analysis service
#   scripts/dev.sh test    set everything up, then run every C++ and Python test
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Never let uv fetch an interpreter: the machine's 3.11, 3.12 and 3.13 serve.
export UV_PYTHON_DOWNLOADS=never
export UV_PYTHON_PREFERENCE=only-system
export UV_NO_PROGRESS=1
JOBS="$(nproc 2>/dev/null || echo 2)"

log() { printf '\n== %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_system_packages() {
    local pkgs=(build-essential cmake ninja-build ccache libeigen3-dev libopencv-dev libgtest-dev)
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing system packages: ${missing[*]}"
        as_root apt-get update -qq
        DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

install_uv() {
    if ! command -v uv >/dev/null 2>&1; then
        log "installing uv"
        python3 -m pip install --quiet uv || python3 -m pip install --quiet --user uv
        export PATH="$HOME/.local/bin:$PATH"
    fi
}

# The same C++ objects are compiled for every interpreter and test build.
if command -v ccache >/dev/null 2>&1; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

find_python() {  # find_python 3.12: path of a working interpreter of that version
    local v="$1" c
    for c in "$(command -v "python$v" 2>/dev/null)" \
             "$(pyenv root 2>/dev/null)"/versions/"$v".*/bin/"python$v" \
             /usr/local/bin/"python$v" /usr/bin/"python$v"; do
        if [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys' >/dev/null 2>&1; then
            echo "$c"
            return 0
        fi
    done
    echo "no working Python $v found" >&2
    return 1
}

# uv tells what its build backend prints only among its debug lines: keep
# the build's own steps (CMake's stages, the compiler's [n/N] progress) and
# uv's ordinary lines, drop the rest of its debug talk.
show_build() {
    sed -u -n -e 's/^DEBUG \(\*\*\* .*\|\[[0-9]*\/[0-9]*\] .*\)$/    \1/p;t' \
              -e '/^\(DEBUG\|TRACE\) /!p'
}

sync_env() {  # sync_env PYTHON_VERSION VENV_DIR
    local py
    py="$(find_python "$1")"
    log "environment for Python $1 ($py) in $2"
    if [ ! -x "$2/bin/python" ]; then
        log "first set-up for Python $1: installing the locked packages and compiling the C++ core" \
            "(vantrel._core, about 70 files); this takes a few minutes"
    fi
    UV_PROJECT_ENVIRONMENT="$2" SKBUILD_BUILD_DIR="$ROOT/build/py-$1" \
        uv sync --locked --python "$py" --verbose 2>&1 | show_build
}

setup() {
    install_system_packages
    install_uv
    command -v ccache >/dev/null 2>&1 && export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    sync_env 3.11 "$ROOT/.venv"
}

cpp_tests() {  # cpp_tests BUILD_DIR [extra cmake args]
    local dir="$1"; shift
    log "C++ tests in $dir"
    cmake -S . -B "$dir" -G Ninja -DVANTREL_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

pytest_in() {  # pytest_in VENV_DIR [pytest args]
    local venv="$1"; shift
    local rc=0
    # One worker per core (the suite is CPU-bound and its servers take free
    # ports); a file stays on one worker, so seeded module state runs in order.
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "$JOBS" --dist loadfile "$@" || rc=$?
    # 5 means no test was collected, which would hide a broken layout.
    [ "$rc" -eq 0 ] || { echo "pytest failed with status $rc" >&2; return "$rc"; }
}

cmd="${1:-}"
case "$cmd" in
serve)
    shift
    setup
    log "starting the service"
    # The environment was just synced; the launcher's own uv run must not
    # try again.
    export UV_NO_SYNC=1
    exec uv run python -m vantrel_serving.run "$@"
    ;;
test)
    shift
    setup
    cpp_tests build/cpp-test -DCMAKE_BUILD_TYPE=Release
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        cpp_tests build/cpp-sanitize -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON
    log "Python tests on 3.11"
    pytest_in "$ROOT/.venv"
    for v in 3.12 3.13; do
        sync_env "$v" "$ROOT/.venv-$v"
        log "Python tests on $v"
        pytest_in "$ROOT/.venv-$v"
    done
    ;;
*)
    echo "usage: scripts/dev.sh serve|test" >&2
    exit 2
    ;;
esac
