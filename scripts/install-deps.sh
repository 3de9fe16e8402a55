#!/usr/bin/env bash
# Installs the Debian packages that quorvel and its tools need.
#   scripts/install-deps.sh          building and running quorvel, quorvel-convert, quorvel-runs,
#                                    quorvel-summary and quorvel-sim
#   scripts/install-deps.sh --test   that and what the tests need besides: Slurm with its
#                                    database, a browser, clang for fuzzing, the tools the tests
#                                    make their input with, R and the Python packages
#   scripts/install-deps.sh [--test] --list   print the packages, install nothing
# Safe to run again: apt-get skips what is there. Needs root (or sudo).
set -euo pipefail

# Building (the build also compiles the unit tests, hence GoogleTest) and running: snakemake
# for quorvel-runs, htslib for quorvel-convert, cairo and the DejaVu fonts for quorvel-summary.
run_pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev python3
          libhts-dev zlib1g-dev
          snakemake
          libcairo2-dev fonts-dejavu-core)
# The tests: bcftools, tabix and plink2 make the converter's input; a one-node Slurm with its
# accounting database runs runs_slurm; Chromium renders the report; clang builds the fuzzers;
# R with testthat and Python with numpy, pandas, pytest and matplotlib test the packages (readr
# and ggplot2 the manual's lines that plot the long table, posterior the convergence diagnostics);
# dpkg-dev gives the .deb its library dependencies, lintian checks it; man-db and groff render
# the man pages.
test_pkgs=(clang libclang-rt-14-dev
           bcftools tabix plink2
           slurm-wlm slurmdbd munge mariadb-server-core mariadb-client-core
           chromium
           r-base-core r-cran-testthat r-cran-readr r-cran-ggplot2 r-cran-posterior
           python3-numpy python3-pandas python3-pytest python3-matplotlib python3-venv
           dpkg-dev lintian man-db groff-base)

usage() { echo "usage: $0 [--test] [--list]" >&2; exit 2; }
test=0 list=0
for a in "$@"; do
  case $a in
    --test) test=1 ;;
    --list) list=1 ;;
    -h | --help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
pkgs=("${run_pkgs[@]}")
[ $test -eq 1 ] && pkgs+=("${test_pkgs[@]}")
if [ $list -eq 1 ]; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi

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
