#!/usr/bin/env bash
# Builds the benchmark suite (the bench preset), runs every benchmark and the
# callgrind instruction counts into build/bench/results/, then writes the run
# block of docs/performance.md, every figure that the pages quote from it and
# docs/performance.svg (bench/report.py; the run block says how long the run
# took). Needs valgrind and python3.
#
# From results already there, without running the benchmarks again:
#   python3 bench/report.py build/bench/results
set -euo pipefail
cd "$(dirname "$0")/.."

# The real JNI products that bench_products drives, from Debian's packages
# (the tests do not need them, so the CI's list leaves them out).
products=(libxerial-sqlite-jdbc-java libxerial-sqlite-jdbc-jni libopencv-java libopencv406-jni)
missing=()
for package in "${products[@]}"; do
    if ! dpkg-query -W -f='${Status}' "${package}" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("${package}")
    fi
done
if ((${#missing[@]} > 0)); then
    echo "installing the benchmarks' products: ${missing[*]}" >&2
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bin=build/bench/bench
results=build/bench/results
rm -rf "${results}"
mkdir -p "${results}"
date +%s > "${results}/started"
# The build measured: the commit, and whether anything but the pages and the
# report differs from it.
if commit=$(git rev-parse --short=12 HEAD 2> /dev/null); then
    if git diff --quiet HEAD -- . ':(exclude)docs' ':(exclude)README.md' ':(exclude)bench/report.py'; then
        echo "${commit}" > "${results}/build.txt"
    else
        echo "${commit} with local changes" > "${results}/build.txt"
    fi
fi

cmake --preset bench > /dev/null
cmake --build --preset bench > /dev/null

# Repetitions interleaved at random, medians reported: a noisy neighbour then
# hits both sides of a comparison alike.
common=(--benchmark_format=json --benchmark_report_aggregates_only=true
        --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2)
echo "production path..." >&2
"${bin}/bench_production" "${common[@]}" --benchmark_repetitions=15 > "${results}/production.json"
echo "tracking path, threads, live blocks..." >&2
"${bin}/bench_tracking" "${common[@]}" --benchmark_repetitions=5 > "${results}/tracking.json"

# In rising order of live blocks, once each: the live set only grows.
echo "registry at scale..." >&2
"${bin}/bench_registry_scale" --benchmark_format=json --benchmark_min_time=0.5 > "${results}/scale.json"
"${bin}/bench_registry_memory" --benchmark_format=json --benchmark_min_time=0.5 > "${results}/registry_memory.json"
echo "registry at scale in a real JVM..." >&2
"${bin}/bench_registry_jvm" --benchmark_format=json > "${results}/registry_jvm.json"

echo "import redirection..." >&2
"${bin}/bench_imports" "${common[@]}" --benchmark_repetitions=5 > "${results}/imports.json"
VORLAP_BENCH_WITHOUT_REDIRECTION=1 "${bin}/bench_imports" "${common[@]}" --benchmark_repetitions=5 \
    --benchmark_filter='libstdcxx|nested|load_unload' > "${results}/imports_plain.json"
"${bin}/bench_unwind_tables" --benchmark_format=json --benchmark_min_time=0.2 > "${results}/unwind_tables.json"
echo "Java-caller tags in a real JVM..." >&2
"${bin}/bench_java_callers" --benchmark_format=json > "${results}/java_callers.json"
echo "dumps and the report tool..." >&2
"${bin}/bench_dumps" --benchmark_format=json --benchmark_min_time=0.2 > "${results}/dumps.json"
"${bin}/bench_report_tool" --benchmark_format=json --benchmark_report_aggregates_only=true > "${results}/report_tool.json"
echo "development allocator..." >&2
"${bin}/bench_development_allocator" "${common[@]}" --benchmark_repetitions=5 > "${results}/devjvm.json"
echo "real JNI products, plain and tracked at frames 1 and 4..." >&2
VORLAP_BENCH_ROUNDS=11 "${bin}/bench_products" --benchmark_format=json > "${results}/products.json"
echo "JVM workload, five configurations..." >&2
"${bin}/bench_tracked_jvm" "${common[@]}" --benchmark_repetitions=15 > "${results}/tracked_jvm.json"

echo "SQLite workload, four configurations..." >&2
"${bin}/bench_sqlite" "${common[@]}" --benchmark_repetitions=31 > "${results}/sqlite.json"
VORLAP_BENCH_MODE=on VORLAP_BENCH_COUNT=1 "${bin}/bench_sqlite_mapped" "${results}/peak.db" 1 100 2>&1 >/dev/null |
    sed -n 's/^VORLAP-BENCH: //p' > "${results}/sqlite-peak.txt"
rm -f "${results}/peak.db"
# Whole-process instruction counts of the same four, at 30 rounds: exact
# where the wall clock of a shared machine is not.
: > "${results}/sqlite-instructions.txt"
for config in Unmapped:unmapped:plain MappedOff:mapped:plain MappedOn:mapped:on StandInAlone:unmapped:alone; do
    IFS=: read -r name program mode <<< "${config}"
    out="${results}/callgrind.sqlite.${name}"
    VORLAP_BENCH_MODE=${mode} valgrind --tool=callgrind --callgrind-out-file="${out}" \
        "${bin}/bench_sqlite_${program}" "${results}/callgrind.db" 1 30 > /dev/null 2>&1
    echo "${name} $(awk '/^summary:/ {print $2}' "${out}")" >> "${results}/sqlite-instructions.txt"
    rm -f "${results}/callgrind.db" "${results}/callgrind.db-journal"
done

echo "instruction counts (callgrind)..." >&2
iterations=100000
: > "${results}/instructions.txt"
# count PROGRAM PATH NAME: instructions per repetition of PATH, as NAME
count() {
    local out="${results}/callgrind.$3" total
    valgrind --tool=callgrind --callgrind-out-file="${out}" --toggle-collect=measured_loop \
        "${bin}/$1" "$2" "${iterations}" 2> /dev/null
    total=$(awk '/^summary:/ {print $2}' "${out}")
    echo "$3 $(awk -v t="${total}" -v n="${iterations}" 'BEGIN {printf "%.1f", t / n}')" >> "${results}/instructions.txt"
}
for path in libc_pair off_pair on_libc_pair on_libc_block_dbgFree standin_pair tracked_pair; do
    count instruction_counts "${path}" "${path}"
done
for path in libc_window routed_window_1e3 routed_window_1e5 routed_window_1e6; do
    count instruction_counts "${path}" "${path}"
done
for path in tracked_pair tracked_aligned_pair nested_frames_1 nested_frames_2 nested_frames_3 nested_frames_4 \
            libstdcxx_untracked libstdcxx_tracked; do
    count imports_instruction_counts "${path}" "imports_${path}"
done
for path in glibc_pair development_pair; do
    count development_allocator_counts "${path}" "devjvm_${path}"
done

date +%s > "${results}/finished"
python3 bench/report.py "${results}"
