#!/usr/bin/env bash
# Installs the Debian packages that building and testing quorvel and its tools need.
# Safe to run again: apt-get skips what is there. Needs root (or sudo).
set -euo pipefail
pkgs=(cmake g++ make libgtest-dev libgmock-dev python3 clang libclang-rt-14-dev
      libhts-dev zlib1g-dev bcftools tabix plink2
      snakemake
      r-cran-posterior
      slurm-wlm slurmdbd munge mariadb-server-core mariadb-client-core
      libcairo2-dev chromium fonts-dejavu-core)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
