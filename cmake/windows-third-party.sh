#!/usr/bin/env bash
# Builds the libraries of the Windows programs that Debian ships no mingw build of, from Debian's own
# source packages, once, into a prefix in the build tree:
#   zlib and libcurl (static; curl with Schannel, so the programs use the system's TLS stack and
#   trusted roots; HTTP and HTTPS only), GoogleTest (from /usr/src/googletest) for the Windows unit
#   tests, and links to the header-only standalone Asio.
# The source packages come through apt with a private source list and private state, so the
# machine's own apt configuration and lists are left alone.
#   cmake/windows-third-party.sh [prefix]      (default: build/windows/third_party)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=${1:-$here/../build/windows/third_party}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
stamp=$prefix/.built-v1
[ -f "$stamp" ] && exit 0

toolchain=$here/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32
jobs=${NATIVE_WINDOWS_JOBS:-2}
work=$prefix/work
src=$prefix/src
mkdir -p "$work" "$src" "$prefix/include" "$prefix/lib"

# --- Debian source packages through a private apt state --------------------------------------------
apt_dir=$prefix/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# The mirror and suite the machine already uses (deb822 or one-line lists), else Debian's defaults.
mirror=$(grep -rhoE 'https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
           /etc/apt/sources.list 2>/dev/null | head -n1 | tr -d ' ' || true)
mirror=${mirror%/}
mirror=${mirror:-http://deb.debian.org/debian}
. /etc/os-release
suite=${VERSION_CODENAME:-bookworm}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] $mirror $suite main"
  echo "deb-src [signed-by=$keyring] $mirror $suite-updates main"
  echo "deb-src [signed-by=$keyring] ${mirror%/debian}/debian-security $suite-security main"
} >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root
          -o Debug::NoLocking=1 -qq)
apt-get "${apt_opts[@]}" update >/dev/null

# Downloads one source package into $src, trying the versions apt knows from newest to oldest (a
# security mirror may list a version whose files it does not serve).
fetch() {
  local pkg=$1 v
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -ru | sort -rV); do
    if (cd "$src" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$v" >/dev/null 2>&1); then
      ls "$src"/"${pkg}"_*.dsc | grep -F "_${v#*:}.dsc"
      return 0
    fi
  done
  echo "windows-third-party: cannot download the Debian source package $pkg" >&2
  return 1
}
# Unpacks a source package with Debian's patches applied.
unpack() {
  rm -rf "$2"
  dpkg-source -q -x "$1" "$2" >/dev/null 2>&1 || dpkg-source -x "$1" "$2"
}

unpack "$(fetch zlib)" "$work/zlib"
unpack "$(fetch curl)" "$work/curl"

# --- zlib -------------------------------------------------------------------------------------------
(
  cd "$work/zlib"
  objs=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
    $triple-gcc-posix -O2 -c "$f.c" -o "$f.o"
    objs+=("$f.o")
  done
  $triple-ar rcs libz.a "${objs[@]}"
)
cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$prefix/include/"
cp "$work/zlib/libz.a" "$prefix/lib/"

# --- libcurl ----------------------------------------------------------------------------------------
cmake -S "$work/curl" -B "$work/curl-build" -G Ninja --toolchain "$toolchain" -Wno-dev \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
  -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" >/dev/null
nice -n 10 cmake --build "$work/curl-build" -j"$jobs" >/dev/null
cmake --install "$work/curl-build" >/dev/null

# --- GoogleTest -------------------------------------------------------------------------------------
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja --toolchain "$toolchain" -Wno-dev \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
nice -n 10 cmake --build "$work/gtest-build" -j"$jobs" >/dev/null
cmake --install "$work/gtest-build" >/dev/null

# --- standalone Asio (header-only, the same headers as the Linux build) ------------------------------
ln -sfn /usr/include/asio "$prefix/include/asio"
ln -sfn /usr/include/asio.hpp "$prefix/include/asio.hpp"

rm -rf "$work"
touch "$stamp"
