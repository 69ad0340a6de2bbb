# The WebRTC engine for deskhost.exe, cross-built from Debian's source packages into the
# Windows prefix: OpenSSL, libsrtp2, PCRE2, libffi and libintl as static libraries; GLib,
# GStreamer (core, plugins-base, -good and -bad) and libnice as DLLs (one copy of each
# GObject type in the process: a static GLib breaks GStreamer's plugin loading). zlib comes
# from Debian's MinGW-w64 package. Sourced by scripts/build_windows.sh --engine, which sets
# out, prefix, jobs and aptConf. Each step is skipped when what it installs is already in
# the prefix; each writes its output to build-win/engine-logs/<step>.log and its time to
# build-win/engine-times.txt.

triple=x86_64-w64-mingw32
src=$out/src
logs=$out/engine-logs
mkdir -p "$src" "$logs"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:/usr/$triple/lib/pkgconfig
export PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=

# The unpacked source folder of a Debian source package (fetched and unpacked once).
sourceDir() {
  local pkg=$1 dir
  dir=$(find "$src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort | tail -1)
  if [[ -z $dir ]]; then
    aptConf
    (cd "$src" && apt-get source -qq --download-only "$pkg" >/dev/null &&
      dpkg-source -x --no-check "$(ls -t ./"${pkg}"_*.dsc | head -1)" >/dev/null)
    dir=$(find "$src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort | tail -1)
  fi
  [[ -n $dir ]] || { echo "no source for $pkg" >&2; return 1; }
  echo "$dir"
}

# step NAME RESULT FUNCTION: runs FUNCTION unless RESULT exists, its output to the step's log.
# The function runs in a subshell of its own, waited for, so that its first failing command
# ends it (errexit does not apply inside a tested command).
step() {
  local name=$1 result=$2 fn=$3 t0 pid
  if [[ -e $result ]]; then return 0; fi
  echo "engine: $name" >&2
  t0=$(date +%s)
  ("$fn") >"$logs/$name.log" 2>&1 &
  pid=$!
  if ! wait "$pid"; then
    tail -30 "$logs/$name.log" >&2
    echo "engine: $name failed (log: $logs/$name.log)" >&2
    exit 1
  fi
  printf '%-16s %4d s\n' "$name" $(($(date +%s) - t0)) >>"$out/engine-times.txt"
}

# A static library's pkg-config file with its private needs made public: the DLLs that link
# it are found through plain (not --static) pkg-config queries.
flattenPc() {
  python3 - "$@" <<'PY'
import re, sys
for path in sys.argv[1:]:
    fields, lines = {}, []
    for line in open(path).read().splitlines():
        m = re.match(r'^(Libs|Libs\.private|Requires|Requires\.private|Cflags):\s*(.*)$', line)
        if m:
            fields[m.group(1)] = m.group(2)
        else:
            lines.append(line)
    libs = (fields.get('Libs', '') + ' ' + fields.get('Libs.private', '')).strip()
    req = ', '.join(x for x in (fields.get('Requires', ''), fields.get('Requires.private', '')) if x.strip())
    lines += ['Libs: ' + libs, 'Requires: ' + req, 'Cflags: ' + fields.get('Cflags', '')]
    open(path, 'w').write('\n'.join(lines) + '\n')
PY
}

crossFile=$out/meson-cross.ini
cat >"$crossFile" <<INI
[binaries]
c = '$triple-gcc-posix'
cpp = '$triple-g++-posix'
ar = '$triple-ar'
strip = '$triple-strip'
windres = '$triple-windres'
pkgconfig = 'pkg-config'
glib-mkenums = '/usr/bin/glib-mkenums'
glib-genmarshal = '/usr/bin/glib-genmarshal'
glib-compile-resources = '/usr/bin/glib-compile-resources'
glib-compile-schemas = '/usr/bin/glib-compile-schemas'

[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig', '/usr/$triple/lib/pkgconfig']

[built-in options]
c_args = ['-I$prefix/include']
cpp_args = ['-I$prefix/include']
c_link_args = ['-L$prefix/lib']
cpp_link_args = ['-L$prefix/lib']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
INI

# mesonBuild PACKAGE [options...]: configure, build and install one source package.
mesonBuild() {
  local dir b
  dir=$(sourceDir "$1")
  shift
  b=$out/engine-build/$(basename "$dir")
  rm -rf "$b"
  meson setup "$b" "$dir" --cross-file "$crossFile" --prefix "$prefix" --libdir lib --buildtype release \
    --wrap-mode nodownload "$@"
  ninja -C "$b" -j"$jobs"
  ninja -C "$b" install
}

# autotoolsBuild PACKAGE [configure options...]: an out-of-tree configure, make, install.
autotoolsBuild() {
  local dir b
  dir=$(sourceDir "$1")
  b=$out/engine-build/$1
  shift
  rm -rf "$b"
  mkdir -p "$b"
  cd "$b"
  "$dir/configure" --host=$triple --prefix="$prefix" --disable-shared --enable-static CC=$triple-gcc-posix \
    CXX=$triple-g++-posix "$@"
  make -j"$jobs"
  make install
}

buildOpenssl() {
  local dir b
  dir=$(sourceDir openssl)
  b=$out/engine-build/openssl
  rm -rf "$b"
  mkdir -p "$b"
  cd "$b"
  perl "$dir/Configure" mingw64 no-shared no-tests --cross-compile-prefix=$triple- --prefix="$prefix" \
    --libdir=lib --openssldir="$prefix/ssl"
  make -j"$jobs" build_libs
  make install_dev
  flattenPc "$prefix"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc
}

buildSrtp() {
  mesonBuild libsrtp2 -Ddefault_library=static -Dcrypto-library=openssl -Dtests=disabled -Ddoc=disabled
  flattenPc "$prefix/lib/pkgconfig/libsrtp2.pc"
}

buildPcre2() {
  # Its own test programs link the static library too.
  autotoolsBuild pcre2 --disable-pcre2grep-libz --disable-pcre2grep-libbz2 CPPFLAGS=-DPCRE2_STATIC
  flattenPc "$prefix/lib/pkgconfig/libpcre2-8.pc"
}

buildFfi() {
  autotoolsBuild libffi --disable-docs --disable-multi-os-directory
  flattenPc "$prefix/lib/pkgconfig/libffi.pc"
}

# libintl only (gettext's runtime library; GLib cannot do without one).
buildIntl() {
  local dir b
  dir=$(sourceDir gettext)/gettext-runtime
  b=$out/engine-build/gettext-runtime
  rm -rf "$b"
  mkdir -p "$b"
  cd "$b"
  # Debian's patches leave configure.ac and the m4 files newer than what is generated from
  # them; the generated files, touched in their order, keep make from calling automake.
  local now
  now=$(date +%s)
  find "$dir" -name aclocal.m4 -exec touch -d @$((now + 1)) {} +
  find "$dir" -name configure -exec touch -d @$((now + 2)) {} +
  find "$dir" \( -name Makefile.in -o -name config.h.in \) -exec touch -d @$((now + 3)) {} +
  "$dir/configure" --host=$triple --prefix="$prefix" --disable-shared --enable-static CC=$triple-gcc-posix \
    CXX=$triple-g++-posix --enable-threads=windows --disable-java --disable-csharp --disable-libasprintf \
    --disable-openmp --disable-curses --disable-c++ --without-libiconv-prefix --without-emacs
  make -C intl -j"$jobs"
  make -C intl install
}

buildGlib() {
  mesonBuild glib2.0 -Ddefault_library=shared -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dman=false \
    -Dgtk_doc=false -Dlibmount=disabled -Dselinux=disabled -Dxattr=false -Dlibelf=disabled -Dsysprof=disabled \
    -Ddtrace=false -Dsystemtap=false
}

buildGstreamer() {
  mesonBuild gstreamer1.0 -Ddefault_library=shared -Dtests=disabled -Dexamples=disabled -Dbenchmarks=disabled \
    -Dtools=enabled -Dintrospection=disabled -Dnls=disabled -Ddoc=disabled -Dcheck=disabled -Dlibunwind=disabled \
    -Dlibdw=disabled -Ddbghelp=disabled -Dbash-completion=disabled
}

buildBase() {
  mesonBuild gst-plugins-base1.0 -Ddefault_library=shared -Dauto_features=disabled -Dapp=enabled -Dtools=disabled
}

buildNice() {
  mesonBuild libnice -Ddefault_library=shared -Dcrypto-library=openssl -Dgstreamer=enabled -Dtests=disabled \
    -Dexamples=disabled -Dgupnp=disabled -Dintrospection=disabled -Dgtk_doc=disabled
}

buildGood() {
  mesonBuild gst-plugins-good1.0 -Ddefault_library=shared -Dauto_features=disabled -Drtp=enabled \
    -Drtpmanager=enabled
}

buildBad() {
  mesonBuild gst-plugins-bad1.0 -Ddefault_library=shared -Dauto_features=disabled -Dwebrtc=enabled -Ddtls=enabled \
    -Dsrtp=enabled -Dsctp=enabled -Dsctp-internal-usrsctp=enabled
}

# cpp-httplib for the signalling server: Debian's development package installs the split
# header over its compiled library; its source package holds the header-only version.
copyHttplib() {
  local dir
  dir=$(sourceDir cpp-httplib)
  install -m 644 "$dir/httplib.h" "$prefix/include/httplib.h"
}

# The C and C++ runtime DLLs and zlib beside the engine's DLLs, so that the prefix's bin/
# folder is all a program needs on its DLL path.
copyRuntime() {
  local gccDir
  gccDir=$(dirname "$($triple-gcc-posix -print-libgcc-file-name)")
  cp "$gccDir/libgcc_s_seh-1.dll" "$gccDir/libstdc++-6.dll" "/usr/$triple/lib/libwinpthread-1.dll" \
    "/usr/$triple/lib/zlib1.dll" "$prefix/bin/"
}

engineStart=$(date +%s)
plugins=$prefix/lib/gstreamer-1.0
step openssl "$prefix/lib/pkgconfig/openssl.pc" buildOpenssl
step libsrtp2 "$prefix/lib/pkgconfig/libsrtp2.pc" buildSrtp
step pcre2 "$prefix/lib/pkgconfig/libpcre2-8.pc" buildPcre2
step libffi "$prefix/lib/pkgconfig/libffi.pc" buildFfi
step libintl "$prefix/lib/libintl.a" buildIntl
step glib "$prefix/lib/pkgconfig/glib-2.0.pc" buildGlib
step gstreamer "$prefix/lib/pkgconfig/gstreamer-1.0.pc" buildGstreamer
step gst-base "$prefix/lib/pkgconfig/gstreamer-app-1.0.pc" buildBase
step libnice "$prefix/lib/pkgconfig/nice.pc" buildNice
step gst-good "$plugins/libgstrtpmanager.dll" buildGood
step gst-bad "$prefix/lib/pkgconfig/gstreamer-webrtc-1.0.pc" buildBad
step cpp-httplib "$prefix/include/httplib.h" copyHttplib
step runtime "$prefix/bin/libwinpthread-1.dll" copyRuntime
echo "engine: in $prefix ($(($(date +%s) - engineStart)) s this run)" >&2
