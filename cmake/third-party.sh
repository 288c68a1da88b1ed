#!/usr/bin/env bash
# Builds, once per target, the libraries that the programs link statically and that Debian ships in no
# form we can use as they are, from Debian's own source packages, into a prefix in the build tree:
#   both targets: one minimal libcurl (HTTP and HTTPS only, zlib; no IDN, PSL, HTTP/2, brotli, zstd,
#     SSH, LDAP, RTMP, proxy, cookies or netrc; no built-in CA bundle or path, and OpenSSL never loads a
#     configuration file), so that control runs the same curl on both platforms. IPv6 is on so that an
#     IPv6-literal host in a URL is known as an address (no server name indication, matched against the
#     certificate's IP addresses); control itself dials IPv4 only;
#   linux: curl over OpenSSL and zlib, both linked statically from Debian's libssl-dev and zlib1g-dev;
#   windows: curl over Schannel (the system's TLS stack and trusted roots), zlib, GoogleTest (from
#     /usr/src/googletest) for the Windows unit tests, and links to the header-only standalone Asio.
# The source packages come through apt with a private source list and private state, made from the
# Debian archives that the machine's own apt configuration names; the machine's configuration and lists
# are left alone. Their versions are pinned in cmake/third-party.lock.
# For the release's notices and SBOM (cmake/notices.py), the prefix keeps what went into the programs:
# share/components lists, one a line and tab-separated, each component's name, Debian version, source
# package, SHA-256 of the source's .dsc and its copyright file, which lies in share/copyright/<name>. They
# are the sources built here and, for the Windows target, the Debian packages of the toolchain's runtime
# and of the headers and data compiled in.
#   cmake/third-party.sh linux|windows [prefix]      (default prefix: build/third_party/<target>)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
target=${1:-}
case "$target" in
  linux | windows) ;;
  *) echo "usage: cmake/third-party.sh linux|windows [prefix]" >&2; exit 2 ;;
esac
prefix=${2:-$here/../build/third_party/$target}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
lock=$here/third-party.lock
# The stamp names the recipe: a change to this script's options or to the pinned versions builds the
# prefix anew.
stamp=$prefix/.built-$(cat "${BASH_SOURCE[0]}" "$lock" | sha256sum | cut -c1-16)
[ -f "$stamp" ] && exit 0
rm -rf "${prefix:?}"/.built-* "$prefix/include" "$prefix/lib" "$prefix/share"

jobs=${NATIVE_THIRD_PARTY_JOBS:-2}
work=$prefix/work
src=$prefix/src
mkdir -p "$work" "$src" "$prefix/include" "$prefix/lib" "$prefix/share/copyright"
: >"$prefix/share/components"

# --- Debian source packages through a private apt state --------------------------------------------
apt_dir=$prefix/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# Every Debian archive the machine's apt knows (deb822 or one-line lists, any mirror), as deb-src, in
# apt's order: where two archives list the same version, the first serves it.
sources=$(apt-get indextargets --format '$(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
            'Created-By: Packages' 'Target-Of: deb' 2>/dev/null | awk '$1 == "Debian" && !seen[$0]++ { print $2, $3, $4 }')
if [ -z "$sources" ]; then
  echo "third-party: the machine's apt configuration names no Debian archive whose index is present;" >&2
  echo "third-party: add one to /etc/apt/sources.list.d and run apt-get update, then try again" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
while read -r uri release component; do
  echo "deb-src [signed-by=$keyring] $uri $release $component"
done <<<"$sources" >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root
          -o Debug::NoLocking=1 -qq)
apt-get "${apt_opts[@]}" update >/dev/null

# The version of a source package that cmake/third-party.lock pins.
pinned() {
  awk -v p="$1" '$1 == p { print $2 }' "$lock"
}

# Downloads one source package into $src at its pinned version. With NATIVE_THIRD_PARTY_UNPINNED=1, the
# versions apt knows are tried from newest to oldest instead (a security mirror may list a version whose
# files it does not serve), and a version other than the pinned one is named on the way.
fetch() {
  local pkg=$1 pin v versions
  pin=$(pinned "$pkg")
  versions=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u | sort -rV)
  if [ "${NATIVE_THIRD_PARTY_UNPINNED:-0}" != 1 ]; then
    if [ -z "$pin" ] || ! grep -qxF "$pin" <<<"$versions"; then
      echo "third-party: $pkg ${pin:-(no pin)} is pinned in cmake/third-party.lock, the archives serve:" $versions >&2
      echo "third-party: update the pin, or set NATIVE_THIRD_PARTY_UNPINNED=1 to build the newest served" >&2
      return 1
    fi
    versions=$pin
  fi
  for v in $versions; do
    if (cd "$src" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$v" >/dev/null 2>&1); then
      [ "$v" = "$pin" ] || echo "third-party: building $pkg $v, not the pinned ${pin:-(none)}" >&2
      ls "$src"/"${pkg}"_*.dsc | grep -F "_${v#*:}.dsc"
      return 0
    fi
  done
  echo "third-party: cannot download the Debian source package $pkg" >&2
  return 1
}

# Adds a component to share/components: <name> <version> <source package> <.dsc SHA-256> <copyright file>.
component() {
  local name=$1 version=$2 source=$3 dsc_sha256=$4 copyright=$5
  cp "$copyright" "$prefix/share/copyright/$name"
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$version" "$source" "$dsc_sha256" "share/copyright/$name" >>"$prefix/share/components"
}

# A source package built here: its version and .dsc digest from the downloaded .dsc, the copyright file
# from its unpacked tree.
built_component() {
  local name=$1 dsc=$2 tree=$3 version
  version=$(sed -n 's/^Version: //p' "$dsc")
  component "$name" "$version" "$(sed -n 's/^Source: //p' "$dsc")" "$(sha256sum "$dsc" | cut -d' ' -f1)" "$tree/debian/copyright"
}

# An installed Debian package whose files go into the programs: its source package's .dsc digest from
# the archives' index (empty when the index no longer lists that version). awk reads the index to its
# end: a reader that left early would end apt-cache with SIGPIPE, which pipefail makes this script's exit.
installed_component() {
  local name=$1 pkg=$2 source version digest
  source=$(dpkg-query -W -f='${source:Package}' "$pkg")
  version=$(dpkg-query -W -f='${source:Version}' "$pkg")
  digest=$(apt-cache "${apt_opts[@]}" showsrc "$source" 2>/dev/null |
             awk -v v="$version" '/^Package:/ { ver = ""; on = 0 } /^Version:/ { ver = $2 }
                                  /^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
                                  on && ver == v && $3 ~ /\.dsc$/ && digest == "" { digest = $1 }
                                  END { if (digest != "") print digest }')
  component "$name" "$version" "$source" "$digest" "/usr/share/doc/$pkg/copyright"
}
# Unpacks a source package with Debian's patches applied.
unpack() {
  rm -rf "$2"
  dpkg-source -q -x "$1" "$2" >/dev/null 2>&1 || dpkg-source -x "$1" "$2"
}

curl_dsc=$(fetch curl)
unpack "$curl_dsc" "$work/curl"
built_component curl "$curl_dsc" "$work/curl"

# The libraries record no path of this machine: what the compiler writes down (debug information,
# __FILE__) names the prefix as "third_party".
map=-ffile-prefix-map=$prefix=third_party

# --- per target: the toolchain, TLS and zlib -------------------------------------------------------
if [ "$target" = windows ]; then
  toolchain=(--toolchain "$here/mingw-w64-x86_64.cmake")
  triple=x86_64-w64-mingw32
  zlib_dsc=$(fetch zlib)
  unpack "$zlib_dsc" "$work/zlib"
  built_component zlib "$zlib_dsc" "$work/zlib"
  (
    cd "$work/zlib"
    objs=()
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
      $triple-gcc-posix -O2 "$map" -c "$f.c" -o "$f.o"
      objs+=("$f.o")
    done
    $triple-ar rcs libz.a "${objs[@]}"
  )
  cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$prefix/include/"
  cp "$work/zlib/libz.a" "$prefix/lib/"
  tls=(-DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DUSE_WIN32_IDN=OFF)
  zlib=(-DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a")
else
  toolchain=()
  multiarch=$(gcc -print-multiarch)
  for a in libssl.a libcrypto.a libz.a; do
    [ -f "/usr/lib/$multiarch/$a" ] || { echo "third-party: /usr/lib/$multiarch/$a is missing (libssl-dev, zlib1g-dev)" >&2; exit 1; }
  done
  # OpenSSL initialised by curl never reads openssl.cnf nor loads the modules that it could name.
  tls=(-DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
       -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  zlib=(-DZLIB_INCLUDE_DIR=/usr/include -DZLIB_LIBRARY="/usr/lib/$multiarch/libz.a")
fi

# --- libcurl ----------------------------------------------------------------------------------------
cmake -S "$work/curl" -B "$work/curl-build" -G Ninja "${toolchain[@]}" -Wno-dev \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$map" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
  -DCURL_ENABLE_SSL=ON "${tls[@]}" -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_DISABLE_PROXY=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_ALTSVC=ON \
  -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NTLM=ON \
  -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_HTTP_AUTH=ON -DCURL_DISABLE_GETOPTIONS=ON \
  -DCURL_USE_GSSAPI=OFF -DENABLE_IPV6=ON -DENABLE_THREADED_RESOLVER=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBRTMP=OFF \
  -DUSE_NGHTTP2=OFF -DUSE_NGHTTP3=OFF -DUSE_QUICHE=OFF -DUSE_NGTCP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_ZLIB=ON "${zlib[@]}" >/dev/null
nice -n 10 cmake --build "$work/curl-build" -j"$jobs" >/dev/null
cmake --install "$work/curl-build" >/dev/null

if [ "$target" = windows ]; then
  # --- GoogleTest -----------------------------------------------------------------------------------
  cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja "${toolchain[@]}" -Wno-dev \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$map" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  nice -n 10 cmake --build "$work/gtest-build" -j"$jobs" >/dev/null
  cmake --install "$work/gtest-build" >/dev/null
  # --- standalone Asio (header-only, the same headers as the Linux build) ---------------------------
  ln -sfn /usr/include/asio "$prefix/include/asio"
  ln -sfn /usr/include/asio.hpp "$prefix/include/asio.hpp"
  # --- what else goes into the programs, from the installed Debian packages -------------------------
  installed_component mingw-w64 mingw-w64-x86-64-dev
  installed_component gcc-runtime gcc-mingw-w64-x86-64-posix-runtime
  installed_component asio libasio-dev
  installed_component unicode-data unicode-data
fi

rm -rf "$work"
touch "$stamp"
