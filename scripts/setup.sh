#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing. Run as root on Debian 12.
set -euo pipefail

# openssh-server and lighttpd: the ssh and smart-HTTP servers the sync tests start on the loopback.
packages=(cmake g++ make git hostname libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
          openssh-server lighttpd)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
