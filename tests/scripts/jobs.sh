#!/bin/sh
# scripts/jobs counts the CPUs that a build may use: those of its affinity,
# fewer where its cgroup's CPU quota (v2 or v1) allows fewer, never more,
# never 0. The quotas are files of a cgroup tree made in a mount namespace
# of the test's own, over /sys/fs/cgroup, at the cgroup paths that
# /proc/self/cgroup names: nothing of the machine's cgroups changes. As
# root, or as root of a user namespace of its own.
# usage: tests/scripts/jobs.sh TREE
set -eu
jobs=$1/scripts/jobs
. "$(dirname "$0")/../checks.sh"
as_root "$@"

# A table of cases: the CPUs of the affinity, the quota's file and its
# words ("_" for a space; "-" is no quota), and the count.
cpus=$(nproc)
[ "$cpus" -ge 2 ] || skip "needs 2 CPUs, has $cpus"
while read -r what affinity file words expected; do
    got=$(unshare --mount --propagation private sh -euc '
        jobs=$1 file=$2 words=$3 affinity=$4
        mount -t tmpfs tmpfs /sys/fs/cgroup
        # As /proc/self/cgroup names this process: v2 "0::/path" and v1
        # "N:cpu,cpuacct:/path" or "N:cpu:/path"; the case lays its quota
        # where the kind of cgroup it names lives.
        while IFS=: read -r id controllers path; do
            case $id:,$controllers, in
            0:,,) top=/sys/fs/cgroup ;;
            *:*,cpu,*) top=/sys/fs/cgroup/$controllers ;;
            *) continue ;;
            esac
            dir=$top${path%/}
            mkdir -p "$dir"
            case $file in
            cpu.max) [ "$id" = 0 ] && printf "%s\n" "$words" | tr _ " " >"$dir/cpu.max" ;;
            cfs) [ "$id" != 0 ] && echo "${words%_*}" >"$dir/cpu.cfs_quota_us" &&
                echo "${words#*_}" >"$dir/cpu.cfs_period_us" ;;
            esac || true
        done </proc/self/cgroup
        exec taskset -c "$affinity" "$jobs"' jobs "$jobs" "$file" "$words" "$affinity")
    [ "$got" = "$expected" ] || fail "$what: scripts/jobs said $got, not $expected"
    echo "ok: $what: $got"
done <<CASES
affinity-only 0,1 - - 2
v2-quota-1.5-cpus 0,1 cpu.max 150000_100000 2
v2-quota-half-a-cpu 0,1 cpu.max 50000_100000 1
v2-no-limit 0,1 cpu.max max_100000 2
v2-quota-above-affinity 0 cpu.max 400000_100000 1
v1-quota-1-cpu 0,1 cfs 100000_100000 1
v1-no-limit 0,1 cfs -1_100000 2
CASES
