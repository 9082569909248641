#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive; waits for the apt lock
# instead of failing when another apt run holds it.
set -euo pipefail

# Each package is used: the compilers and build tools (scripts/test.sh builds with Ninja, which keeps both
# cores busy where make waits for a target's last unit and costs less per target, and links with lld, the
# fastest linker here); the test and benchmark libraries; the libraries the units link; zbarimg, which reads
# the printed QR codes back in the printer tests; Clang and its runtime libraries for the sanitizer builds,
# the fuzz targets (libFuzzer) and the thread-safety pass; llvm for llvm-symbolizer, without which a
# sanitizer report names no function or line (Clang's runtime runs /usr/bin/llvm-symbolizer-14, which llvm
# pulls in and clang, without its recommendations, does not); the Firebird server and client; curl for the
# commands scripts/run.sh suggests, ss (iproute2) below, and wrk for the HTTP benchmarks.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libmicrohttpd-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libssl-dev zlib1g-dev libqrencode-dev uuid-dev libserialport-dev libexpat1-dev
  zbar-tools
  clang libclang-rt-dev llvm lld
  firebird3.0-server firebird3.0-server-core firebird3.0-utils firebird-dev libfbclient2
  curl iproute2 wrk
  systemd  # systemd-analyze: the tests check the unit that --install writes as systemd itself reads it
)

missing=()
# Node.js (for the OpenAPI validator) is taken from the machine when it has one; Debian's otherwise.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *'install ok installed'* ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  APT=(apt-get -y -q -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
  # A CI machine (CI=true) is thrown away after its run: dpkg need not sync every file it unpacks, which on
  # a fresh machine is most of the set-up's time. Elsewhere a crash while installing must not leave half
  # written files behind, and dpkg syncs as usual.
  [ "${CI:-}" = true ] && APT+=(-o DPkg::Options::=--force-unsafe-io)
  "${APT[@]}" update
  "${APT[@]}" install --no-install-recommends "${missing[@]}"
fi

# The packaged server may have been started by postinst on port 3050; the project runs private servers only,
# and those (on other ports) must survive a second set-up run.
if [ -x /etc/init.d/firebird3.0 ] && [[ $(ss -ltn 2>/dev/null) == *':3050 '* ]]; then
  /etc/init.d/firebird3.0 stop >/dev/null 2>&1 || true
fi

# The independent OpenAPI validator the tests run; npm ci installs exactly the locked versions and is
# skipped when the lock file it installed from is unchanged.
OPENAPI_DIR="$(cd "$(dirname "$0")/.." && pwd)/tests/openapi"
if ! cmp -s "$OPENAPI_DIR/package-lock.json" "$OPENAPI_DIR/node_modules/.kovira-installed-lock" 2>/dev/null; then
  (cd "$OPENAPI_DIR" && npm ci --no-audit --no-fund --loglevel=error &&
    cp package-lock.json node_modules/.kovira-installed-lock)
fi
