#!/usr/bin/env bash
# Installs the Debian packages only the tests use, if any are missing: colmap,
# for the end-to-end tests against COLMAP itself, and chromium, which renders
# the HTML report headless for its screenshot tests. Where it cannot be
# installed (no apt-get, no root or sudo, no network) it says so and goes on:
# those tests then skip with a message.
set -uo pipefail

packages=(colmap chromium)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

skip() {
  echo "Cannot install the test packages ${missing[*]} ($1); the tests that need them are skipped"
  exit 0
}
command -v apt-get >/dev/null 2>&1 || skip "no apt-get"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  # Never wait for a password here.
  sudo -n true 2>/dev/null || skip "not root and no password-less sudo"
  sudo="sudo -n"
fi

echo "Installing missing test packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
  { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; } ||
  skip "apt-get failed"
