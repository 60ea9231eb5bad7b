#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: safe to run again; does nothing when everything is present.
set -euo pipefail

pkgs=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev libexpected-dev libc-ares-dev
  libsecret-1-dev
  # release packages (zip) and the Unicode classes of release notes (updates)
  libzip-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # a private session bus with a throwaway keyring for the Secret Service tests
  dbus-daemon dbus-bin gnome-keyring
  # the system proxy in GNOME's settings (dconf) and program icons through the GTK icon theme;
  # the tests drive dconf on a private session bus
  libglib2.0-dev libgtk-3-dev gsettings-desktop-schemas dconf-service dconf-gsettings-backend
  dconf-cli libglib2.0-bin hicolor-icon-theme
  # real peers the tests start on loopback
  microsocks tinyproxy dante-server stunnel4 curl openssl trojan
  # a further SOCKS5 peer for the load benchmark
  v2ray
  # real HTTP clients and an origin server for the HTTP proxy tests
  wget python3
  # SSH deployment: the client library, and a real sshd, sudo and network namespaces for its tests
  libssh-dev openssh-server sudo iproute2
  # the arm64 tunnel server that deployment carries: cross compiler, arm64 OpenSSL, and qemu to
  # run it in its test (the arm64 architecture is added below)
  g++-aarch64-linux-gnu libssl-dev:arm64 libc-ares-dev:arm64 qemu-user
  # the browser the front end's tests drive, with a CJK font so its screenshots are legible
  chromium fonts-wqy-microhei
  # the desktop window, tray and hotkey, and the X server, key presses and session bus their
  # tests run under
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  xvfb xauth xdotool dbus-x11 at-spi2-core
  # transparent redirection: nft for the controller's rules; ip (netns, veth) and setpriv for
  # its tests in network namespaces of their own
  nftables iproute2 util-linux
)

# Node builds the front end; Debian's is used only when none of 18 or later is on the PATH.
node_major=0
if command -v node >/dev/null 2>&1; then
  node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
fi
if [ "$node_major" -lt 18 ]; then pkgs+=(nodejs npm); fi

# The front end's packages, again only when the lock file changed since the last install.
install_frontend() {
  local fe
  fe="$(cd "$(dirname "$0")/.." && pwd)/frontend"
  if [ ! -f "$fe/node_modules/.package-lock.json" ] ||
     [ "$fe/package-lock.json" -nt "$fe/node_modules/.package-lock.json" ]; then
    echo "install-deps: npm ci in frontend/"
    (cd "$fe" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  install_frontend
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
# libssl-dev:arm64 needs the foreign architecture before the package lists are read.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then $SUDO dpkg --add-architecture arm64; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The packaged daemons must not run as system services; tests start their own instances.
for svc in tinyproxy danted stunnel4 trojan v2ray; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done

install_frontend
