#!/usr/bin/env bash
# Long runs, not part of CI: the stress test across the switch-over in the
# plain, asan and tsan builds, the registry fuzzer, and the real clients,
# repeated. Prints the figures at the end.
#
#   scripts/soak.sh [--operations N] [--threads T] [--fuzz-seconds S]
#                   [--fuzz-jobs J] [--client-repeats R] [--builds "default asan tsan"]
#
# Defaults: 10000000 operations on 16 threads in each build, 600 s of
# fuzzing on as many jobs as there are processors (at most 8), 20 rounds
# of the client cases. On a machine with two processors it runs the same
# work, only slower.
set -euo pipefail
cd "$(dirname "$0")/.."

operations=10000000
threads=16
fuzz_seconds=600
processors=$(nproc)
fuzz_jobs=$((processors < 8 ? processors : 8))
client_repeats=20
builds="default asan tsan"

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }
positive() { [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "soak: $1 needs a positive whole number, not '$2'" >&2; exit 2; }; }
while (($# > 0)); do
    case $1 in
        --operations) positive "$1" "${2-}"; operations=$2; shift 2 ;;
        --threads) positive "$1" "${2-}"; threads=$2; shift 2 ;;
        --fuzz-seconds) positive "$1" "${2-}"; fuzz_seconds=$2; shift 2 ;;
        --fuzz-jobs) positive "$1" "${2-}"; fuzz_jobs=$2; shift 2 ;;
        --client-repeats) positive "$1" "${2-}"; client_repeats=$2; shift 2 ;;
        --builds) builds=${2-}; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) echo "soak: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
done

root=$(pwd)
work=$(mktemp -d /tmp/vorlap-soak-XXXXXX)
trap 'rm -rf "${work}"' EXIT
started=$(date +%s)
summary=()

build() {
    local preset=$1; shift
    cmake --preset "${preset}" >"${work}/configure-${preset}.log" 2>&1 ||
        { cat "${work}/configure-${preset}.log"; exit 1; }
    cmake --build --preset "${preset}" --target "$@" >"${work}/build-${preset}.log" 2>&1 ||
        { tail -50 "${work}/build-${preset}.log"; exit 1; }
}

# 1. Stress across the switch-over in each build.
for preset in ${builds}; do
    echo "=== stress, ${preset}: ${operations} operations on ${threads} threads"
    build "${preset}" test_stress
    log=${work}/stress-${preset}.log
    begin=$(date +%s)
    if ! VORLAP_STRESS_OPERATIONS=${operations} VORLAP_STRESS_THREADS=${threads} \
        "build/${preset}/tests/test_stress" >"${log}" 2>&1; then
        tail -40 "${log}"
        echo "soak: the stress test failed in ${preset}" >&2
        exit 1
    fi
    figures=$(grep -o 'stress figures: .*' "${log}" | sed 's/stress figures: //')
    summary+=("stress ${preset} ($(($(date +%s) - begin)) s): ${figures}")
    echo "${figures}"
done

# 2. The registry fuzzer, in parallel jobs where there are processors.
echo "=== fuzzer: ${fuzz_seconds} s, ${fuzz_jobs} jobs"
build fuzz fuzz_registry
corpus=${work}/corpus
mkdir -p "${corpus}"
(
    cd "${work}"
    "${root}/build/fuzz/tests/fuzz_registry" -max_total_time="${fuzz_seconds}" -timeout=10 \
        -print_final_stats=1 -jobs="${fuzz_jobs}" -workers="${fuzz_jobs}" \
        "${corpus}" "${root}/tests/fuzz/corpus" >"${work}/fuzz-driver.log" 2>&1
) || true
executions=0
for log in "${work}"/fuzz-*.log; do
    [[ ${log} == *fuzz-driver.log ]] && continue
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "${log}" | grep -o '[0-9]*$' || true)
    executions=$((executions + ${n:-0}))
done
crashes=$(find "${work}" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
summary+=("fuzzer (${fuzz_seconds} s, ${fuzz_jobs} jobs): executions=${executions} crashes=${crashes} corpus=$(find "${corpus}" -type f | wc -l)")
echo "executions=${executions} crashes=${crashes}"
if ((crashes > 0)); then
    mkdir -p soak-findings
    cp "${work}"/crash-* "${work}"/leak-* "${work}"/timeout-* "${work}"/oom-* soak-findings/ 2>/dev/null || true
    echo "soak: the fuzzer found ${crashes} failing inputs, kept in soak-findings/" >&2
fi

# 3. The real clients, repeated: the whole JVM, xz, zstd, the libc surface.
echo "=== clients: ${client_repeats} rounds"
build default test_clients vorlap_preload_shim vorlapagent vorlap_client_classes libc_surface
log=${work}/clients.log
if ! build/default/tests/test_clients --gtest_repeat="${client_repeats}" >"${log}" 2>&1; then
    grep -E 'Failure|FAILED|stderr' "${log}" | head -40
    echo "soak: a client case failed" >&2
    exit 1
fi
clients=$(grep -o 'client figures: .*' "${log}" | sed 's/client figures: //' | awk '
    { name = $1; runs[name]++
      for (i = 2; i <= NF; ++i) { split($i, kv, "="); sum[name, kv[1]] += kv[2]; keys[kv[1]] = 1 } }
    END { for (name in runs) printf "%s runs=%d allocations=%d libc_frees_after_switch=%d jvm_frees=%d misroutes=%d\n",
          name, runs[name], sum[name, "allocations"], sum[name, "libc_frees_after_switch"],
          sum[name, "jvm_frees"], sum[name, "misroutes"] }' | sort)
while IFS= read -r line; do summary+=("client ${line}"); done <<<"${clients}"

echo
echo "=== soak figures ($(($(date +%s) - started)) s on ${processors} processors)"
printf '%s\n' "${summary[@]}"
((crashes == 0))
