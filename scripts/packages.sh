# shellcheck shell=bash
# Sourced by the scripts that need Debian packages.
# install_missing PACKAGE...: installs those not yet installed (apt-get, with
# sudo when not root); returns non-zero when the installation fails.
install_missing() {
  local p sudo="" missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  printf '\n== installing the missing Debian packages: %s\n' "${missing[*]}"
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
