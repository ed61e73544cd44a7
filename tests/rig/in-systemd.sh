# Sourced first by the cases that rig.service runs in a rig machine booted
# with systemd (tests/rig/systemd-layer.sh): the rig's environment file,
# its directory at /mnt/rig, an empty results file, and tests/checks.sh.
set -u
. /mnt/rig/env
export LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin
rig=/mnt/rig
results=$rig/results
: >"$results"
. "${0%/*}/../checks.sh"
