# Sourced by scripts/fresh-test: the project's apt repository, made from the
# packages that the fresh systems built, and tried in fresh systems again.

# The previous version, built for the release $2 (none for unstable) of
# the system $1 without its tests (they ran when it was made), for the
# repository's upgrade.
previous_step() {
    [ -n "$2" ] || return 0
    if [ -z "$previous" ]; then
        skipped+=("$1 the upgrade: this clone's history does not reach the previous version")
        return 0
    fi
    # shellcheck disable=SC2016
    native_step "$1" previous "the previous version, $previous_version (nocheck)" '
        mkdir /tmp/previous && tar -x -C /tmp/previous -f /var/tmp/previous.tar
        release=$(. /etc/os-release && echo "$VERSION_ID")
        sed -i "1s/(\([^)]*\))/(\1~deb${release}u1)/" /tmp/previous/debian/changelog
        DEB_BUILD_OPTIONS=nocheck /tmp/previous/scripts/package
        mkdir build/previous && cp /tmp/previous/build/stopdorv_*.deb build/previous/' \
        "the upgrade takes the same path through apt on every architecture"
}

# Keeps the packages that the system at $1 built, for the repository.
gather() {
    # shellcheck disable=SC2016
    hosted sh -euc 'mkdir -p "$2/new" "$2/previous"
        cp "$1"/build/stopdorv_*.deb "$2/new/"
        [ ! -d "$1/build/previous" ] || cp "$1"/build/previous/stopdorv_*.deb "$2/previous/"' \
        gather "$1$tree" "$work/debs"
}

# One apt repository of what every system built, signed by a key of the
# run's own as a maintainer's would sign it, and kept in the cache; beside
# it, the same packages signed by another key, and the previous version.
# Then each system's release, fresh, installs from it as the README says.
repository_checks() {
    [ ${#built[@]} -gt 0 ] || return 0
    echo "== the apt repository, from the packages of ${built[*]}"
    local key repos=$work/srv/repos
    export GNUPGHOME=$work/gnupg
    mkdir -m 0700 "$GNUPGHOME"
    key=$("$top/scripts/apt-repository" --new-key)
    # $1 as told, into $repos/$2, signed by the key $3 (none: a throwaway).
    make_repository() {
        logged "$1" "$logs/repository.$2.log" env STOPDORV_SIGNING_KEY="$3" \
            "$top/scripts/apt-repository" --uri file:///srv/stopdorv "$repos/$2" "${@:4}"
    }
    # The previous version first, and the new one a second later, as they
    # would be published: apt takes a file: repository's index only if it
    # is newer than the one it has.
    if { ! compgen -G "$work/debs/previous/*.deb" >/dev/null ||
        { make_repository "scripts/apt-repository, $previous_version" previous "$key" \
            "$work"/debs/previous/*.deb && sleep 1; }; } &&
        make_repository "scripts/apt-repository, the run's key" repository "$key" "$work"/debs/new/*.deb &&
        make_repository "scripts/apt-repository, a throwaway key" other-key "" "$work"/debs/new/*.deb; then
        sed -n -e 's/^  stopdorv_/    holds stopdorv_/p' -e 's/^scripts\/apt-repository: \(.*verifies.*\)/    \1/p' \
            "$logs/repository.repository.log"
        rm -rf "$cache/repository"
        cp -a "$repos/repository" "$cache/repository"
        echo "  kept as $cache/repository, with its key"
    else
        failed+=("${built[@]}")
        built=()
    fi
    gpgconf --kill all

    # Each system in a subshell of its own, all side by side, since apt
    # runs one program at a time and nothing here keeps time; the output of
    # each in the order named.
    local system n=0
    for system in "${built[@]}"; do
        n=$((n + 1))
        system_apart "$system" "" "$work/repository.$n.result" repository_check >"$work/repository.$n.out" 2>&1 &
        apart+=("$n:$!:$system")
    done
    take_apart repository.
}

# The repository at $repos installed from in a fresh system of $1
# (SUITE/ARCH), as the README says.
repository_check() {
    local checks suite=${1%%/*} arch=${1#*/} name=${1//\//-} root
    echo "== $1, fresh, installs from the repository"
    if [ "$arch" != "$host_arch" ] && ! start_holder "$arch"; then
        failed+=("$suite/$arch")
        return
    fi
    root=$work/$name
    unpack_system "$cache/$name.tar" "$root"
    mkdir -p "$root/srv"
    cp -a "$repos" "$root/srv/"
    checks=
    if [ -n "$holder" ]; then
        skipped+=("$suite/$arch the repository's refusals and upgrade: left out under an emulator: apt's checks of signatures and versions do not depend on the architecture")
    else
        checks=--refusals
        [ ! -d "$repos/previous" ] || checks="$checks --upgrade"
    fi
    if step "$1" repository "tests/package/apt-repository.sh${checks:+ $checks}"; then
        sed -n 's/^apt-repository: /    /p' "$logs/$name.repository.log"
    else
        failed+=("$suite/$arch")
    fi
    end_system "$root"
}
