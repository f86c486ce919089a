#!/usr/bin/env bash
# cmake --install into two prefixes: each one's unit starts the program of
# its own prefix. Then a prefix moved elsewhere: the programs and libraries
# still find each other ($ORIGIN run paths, the SONAME), the man pages,
# the completion, the docs as the README links them and the unit are there,
# and a program outside the project builds against the package with
# find_package and with pkg-config and exchanges a message through the
# installed dispatcher.
#   install_consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR [COMPILER_FLAGS]
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
qor_test_script
build="$1"
consumer="$2"
flags_extra="${3:-}"  # a sanitizer build's flags: the consumer needs them too
for where in first "second prefix"; do
  cmake --install "$build" --prefix "$tmp/$where" >"$tmp/install.log" 2>&1 \
    || fail "install: $(cat "$tmp/install.log")"
  unit="$tmp/$where/lib/systemd/system/qor-msgdispatcher.service"
  [ -s "$unit" ] || fail "no systemd unit in $where"
  exec_start="$(grep '^ExecStart=' "$unit")"
  want="ExecStart=\"$tmp/$where/bin/qor-msgdispatcher\" --config"
  want="$want \"$tmp/$where/share/qor-msgdispatcher/service.conf\" "
  [ "${exec_start:0:${#want}}" = "$want" ] \
    || fail "the unit installed to $where starts: $exec_start"
done
mv "$tmp/first" "$tmp/prefix"
prefix="$tmp/prefix"
libdir="$(dirname "$(find "$prefix" -name 'libQORPlatform.so' | head -1)")"
[ -d "$libdir" ] || fail "no libQORPlatform.so installed"

for file in "$prefix"/bin/qor-p2p-peer "$prefix"/bin/qor-msgdispatcher "$prefix"/bin/qor-p2p-demo \
            "$libdir"/libQORComHTTPEndPoint.so; do
  [ -f "$file" ] || fail "missing $file"
  runpath="$(readelf -d "$file" | grep -E 'RUNPATH|RPATH')"
  grep -q '\$ORIGIN' <<<"$runpath" || fail "$file: no \$ORIGIN run path: $runpath"
  if grep -q "$build" <<<"$runpath"; then fail "$file: run path into the build tree"; fi
done
readelf -d "$libdir/libQORPlatform.so" | grep -q 'SONAME.*libQORPlatform\.so\.[0-9]' \
  || fail "no versioned SONAME"
[ -f "$prefix/include/qor/platform/p2p/QORP2PHost.h" ] || fail "no host API header under include/qor"
for program in qor-p2p-peer qor-p2p-demo qor-msgdispatcher; do
  [ -s "$prefix/share/man/man1/$program.1.gz" ] || fail "no man page for $program"
  # Each form of the command on a line of its own (.br between them).
  synopsis="$(zcat "$prefix/share/man/man1/$program.1.gz" | sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p')"
  [ "$(grep -c '^\.br' <<<"$synopsis")" -ge 1 ] \
    || fail "the man page of $program runs its SYNOPSIS together: $synopsis"
  [ -s "$prefix/share/bash-completion/completions/$program" ] || fail "no completion for $program"
done
# Every docs/ link of the installed README leads to an installed file.
doc="$prefix/share/doc/qorcomhttpendpoint"
for link in $(grep -oE '\]\(docs/[^)#]+' "$doc/README.md" | sed 's/^](//' | sort -u); do
  [ -f "$doc/$link" ] || fail "the installed README links $link, which is not installed"
done
[ -s "$doc/docs/status-page.png" ] || fail "no status-page.png"
# The completion offers the flags of the program's --help and the values
# of a fixed set.
complete_words() {  # complete_words PROGRAM WORD...: what TAB offers after them
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qor_complete
           printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/qor-msgdispatcher" "$@"
}
complete_words "$prefix/bin/qor-msgdispatcher" --check | grep -qx -- --check-config \
  || fail "no completion of --check-config"
[ "$(complete_words "$prefix/bin/qor-msgdispatcher" --log-level w)" = warn ] \
  || fail "no completion of --log-level's values"
complete_words "$prefix/bin/qor-p2p-peer" --dispa | grep -qx -- --dispatcher \
  || fail "no completion of the peer's --dispatcher"
"$prefix/bin/qor-p2p-peer" --version | grep -q '^qor-p2p-peer [0-9]' \
  || fail "the moved peer does not run"

"$prefix/bin/qor-msgdispatcher" --port 0 --port-file "$tmp/port" --path p2p --hold-ms 500 \
  2>"$tmp/dispatcher.log" &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port="$(cat "$tmp/port" 2>/dev/null)"
[ -n "$port" ] || fail "the installed dispatcher did not start: $(cat "$tmp/dispatcher.log")"
url="http://127.0.0.1:$port/p2p"

# find_package
cmake -S "$consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$flags_extra" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags_extra" >"$tmp/configure.log" 2>&1 \
  || fail "find_package configure: $(cat "$tmp/configure.log")"
cmake --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || fail "build: $(cat "$tmp/build.log")"
out="$("$tmp/cmake-build/qor-consumer" "$url" 2>&1)" || fail "find_package consumer: $out"
grep -q "received: hello from outside" <<<"$out" || fail "find_package consumer said: $out"

# pkg-config, by the README's recipe as it stands, with the prefix put in
# for /opt/qor (and a sanitizer build's flags added by a c++ in front).
readme="$consumer/../../../README.md"
recipe="$(sed -n '/^    export PKG_CONFIG_PATH=\/opt\/qor/,/-Wl,-rpath/p' "$readme" | sed 's/^    //')"
[ -n "$recipe" ] || fail "no pkg-config recipe in the README"
recipe="${recipe//\/opt\/qor/$prefix}"
mkdir "$tmp/pc" "$tmp/wrap"
cp "$consumer"/*.cpp "$consumer"/*.h "$tmp/pc/"
printf '#!/bin/sh\nexec %s %s "$@"\n' "$(command -v c++)" "$flags_extra" >"$tmp/wrap/c++"
chmod +x "$tmp/wrap/c++"
(cd "$tmp/pc" && PATH="$tmp/wrap:$PATH" bash -ec "$recipe") >"$tmp/pc.log" 2>&1 \
  || fail "pkg-config build: $(cat "$tmp/pc.log")"
out="$("$tmp/pc/consumer" "$url" 2>&1)" || fail "pkg-config consumer: $out"
grep -q "received: hello from outside" <<<"$out" || fail "pkg-config consumer said: $out"
echo "ok"
