#!/usr/bin/env bash
# A peer project's own test suite, built with the project's own build system
# twice: plainly, and mapped onto the library through the staged package's
# pkg-config flags with tracking switched on before main in every program.
# The same tests must pass, every tracked request must carry the project's
# category and a tag naming one of its files, and nothing may abort.
#
# run_peer.sh NAME WORK_DIR DEPS_DIR CC SANITIZE_FLAGS STAGE TRACKING_LIBRARY
set -euo pipefail
name=$1 work=$2 deps=$3 cc=$4 sanitize=$5 stage=$6 tracking=$7

# Debian source package, upstream tarball, its SHA-256, the directory it
# unpacks to, the build system, the category.
cmake_options=()
case ${name} in
    zlib) package=zlib orig=zlib_1.2.13.dfsg.orig.tar.bz2
          sha256=71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
          top=zlib-1.2.13.dfsg kind=configure category=61 ;;
    cjson) package=cjson orig=cjson_1.7.15.orig.tar.gz
           sha256=5308fd4bd90cef7aa060558514de6a1a4a0819974a26e6ed13973c5f624c24b2
           top=cJSON-1.7.15 kind=cmake category=62 ;;
    jansson) package=jansson orig=jansson_2.14.orig.tar.gz
             sha256=c739578bf6b764aa0752db9a2fdadcfe921c78f1228c7ec0bb47fa804c55d17b
             top=jansson-2.14 kind=cmake category=63
             cmake_options=(-DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF) ;;
    # Its configure runs the programs it compiles: they find libvorlap.so
    # through the run-time path that the pkg-config flags carry, nothing else.
    libyaml) package=libyaml orig=libyaml_0.2.5.orig.tar.gz
             sha256=fa240dbf262be053f3898006d502d514936c818e422afdcf33921c63bed9bf2e
             top=libyaml-0.2.5 kind=autotools category=64
             # Its test-reader never deletes its parsers: a leak of the
             # suite's own, reported by a sanitized build's leak checker.
             export ASAN_OPTIONS=detect_leaks=0 ;;
    *) echo "unknown peer ${name}" >&2; exit 2 ;;
esac

# ---- fetch, once per machine, from the archive the machine's apt uses ----
mkdir -p "${deps}"
tarball=${deps}/${orig}
if [[ ! -f ${tarball} ]]; then
    apt_dir=${deps}/apt-${name}
    mkdir -p "${apt_dir}/lists/partial" "${apt_dir}/cache/archives/partial" "${apt_dir}/fetch"
    # The machine's own Debian archive, as a deb-src line of our own: the
    # machine's apt setup is left as it is.
    uri=$(grep -h -o -E '(URIs:|deb) +[a-z]+://[^ ]+/debian/?( |$)' /etc/apt/sources.list.d/*.sources \
              /etc/apt/sources.list 2>/dev/null | head -1 | awk '{print $2}' || true)
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME}")
    [[ -n ${uri} && -n ${suite} ]] || { echo "no Debian archive in the apt sources" >&2; exit 1; }
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${uri} ${suite} main" \
        > "${apt_dir}/sources.list"
    apt_options=(-o "Dir::Etc::sourcelist=${apt_dir}/sources.list" -o Dir::Etc::sourceparts=-
                 -o "Dir::State::Lists=${apt_dir}/lists" -o "Dir::Cache=${apt_dir}/cache"
                 -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    apt-get "${apt_options[@]}" -qq update
    (cd "${apt_dir}/fetch" && apt-get "${apt_options[@]}" -qq source --download-only "${package}")
    mv "${apt_dir}/fetch/${orig}" "${tarball}.part"
    mv "${tarball}.part" "${tarball}"
fi
if ! echo "${sha256}  ${tarball}" | sha256sum -c --quiet -; then
    echo "${orig}: checksum mismatch, removed" >&2
    rm -f "${tarball}"
    exit 1
fi

export PKG_CONFIG_PATH=${stage}/lib/pkgconfig
map_cflags="$(pkg-config --cflags vorlap-track) -DVORLAP_TRACK_CATEGORY=${category}"
map_ldflags="$(pkg-config --libs vorlap-track) -Wl,--push-state,--no-as-needed ${tracking} -Wl,--pop-state -Wl,-rpath,$(dirname "${tracking}")"

# build_and_test VARIANT CFLAGS LDFLAGS: the suite's log in WORK/VARIANT.log
build_and_test() {
    local variant=$1 cflags=$2 ldflags=$3
    local src=${work}/${variant}
    rm -rf "${src}"
    mkdir -p "${src}"
    tar -xf "${tarball}" -C "${src}"
    src=${src}/${top}
    if [[ ${kind} == configure ]]; then
        # The project's own configure and Makefile; the mapping in CFLAGS
        # and LDFLAGS, which its Makefile puts before the objects.
        (cd "${src}" && CC=${cc} CFLAGS="-O2 -g ${sanitize} ${cflags}" LDFLAGS="${sanitize} ${ldflags}" ./configure \
             && make -j4 && make test) > "${work}/${variant}.log" 2>&1 || return 1
    elif [[ ${kind} == autotools ]]; then
        # Generated from its configure.ac (the release tarball carries none),
        # then the project's configure, make and make check.
        (cd "${src}" && ./bootstrap && CC=${cc} CFLAGS="-O2 -g ${sanitize} ${cflags}" LDFLAGS="${sanitize} ${ldflags}" \
             ./configure && make -j4 && make check) > "${work}/${variant}.log" 2>&1 || return 1
    else
        cmake -S "${src}" -B "${src}/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_C_COMPILER="${cc}" -DCMAKE_C_FLAGS="${sanitize} ${cflags}" \
              -DCMAKE_EXE_LINKER_FLAGS="${sanitize} ${ldflags}" -DCMAKE_SHARED_LINKER_FLAGS="${sanitize} ${ldflags}" \
              "${cmake_options[@]}" > "${work}/${variant}.log" 2>&1 || return 1
        cmake --build "${src}/build" -j4 >> "${work}/${variant}.log" 2>&1 || return 1
        (cd "${src}/build" && ctest -j4 --timeout 300) >> "${work}/${variant}.log" 2>&1 || return 1
    fi
}

# The tests that passed, one name a line.
passed() {
    if [[ ${kind} == configure ]]; then
        grep -o -E '\*\*\* .* test OK \*\*\*' "$1" || true
    elif [[ ${kind} == autotools ]]; then
        grep -E '^PASS: ' "$1" | sort || true
    else
        sed -n -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ +Passed.*/\1/p' "$1" | sort
    fi
}

mkdir -p "${work}"
build_and_test plain "" "" || { echo "PEER ${name}: the plain build or its suite failed"; tail -40 "${work}/plain.log"; exit 1; }
find "${work}/plain/${top}" -name '*.[ch]' -printf '%f\n' | sort -u > "${work}/files.txt"
report=${work}/report.txt
rm -f "${report}"
export VORLAP_PEER_REPORT=${report} VORLAP_PEER_FILES=${work}/files.txt VORLAP_PEER_CATEGORY=${category}
mapped_ok=1
build_and_test mapped "${map_cflags}" "${map_ldflags}" || mapped_ok=0
unset VORLAP_PEER_REPORT VORLAP_PEER_FILES VORLAP_PEER_CATEGORY

passed "${work}/plain.log" > "${work}/plain.passed"
passed "${work}/mapped.log" > "${work}/mapped.passed"
tests=$(wc -l < "${work}/plain.passed")
requests=$(awk -F'[= ]' '{ s += $2 } END { print s + 0 }' "${report}" 2>/dev/null || echo 0)
other=$(awk -F'[= ]' '{ s += $4 } END { print s + 0 }' "${report}" 2>/dev/null || echo 0)
foreign=$(awk -F'[= ]' '{ s += $6 } END { print s + 0 }' "${report}" 2>/dev/null || echo 0)
processes=$(wc -l < "${report}" 2>/dev/null || echo 0)
echo "PEER ${name}: tests=${tests} processes=${processes} tracked_requests=${requests} other_category=${other} foreign_tags=${foreign}"
status=0
if [[ ${mapped_ok} -ne 1 ]]; then echo "PEER ${name}: the mapped build or its suite failed"; tail -60 "${work}/mapped.log"; status=1; fi
if ! diff "${work}/plain.passed" "${work}/mapped.passed"; then echo "PEER ${name}: the passing tests differ"; status=1; fi
if [[ ${tests} -eq 0 || ${requests} -eq 0 ]]; then echo "PEER ${name}: nothing was tested or tracked"; status=1; fi
if [[ ${other} -ne 0 || ${foreign} -ne 0 ]]; then grep -v 'first_foreign=$' "${report}" | head -5; status=1; fi
exit ${status}
