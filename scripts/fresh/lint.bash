# Sourced by scripts/fresh-test: lintian and blhc, natively, on the packages
# that the emulated systems built (lint_step kept their files in
# $work/lint/SUITE/ARCH), in a fresh native system of each one's release.

native_lint() {
    local dir archs suite arch name root
    for dir in "$work"/lint/*/; do
        [ -d "$dir" ] || continue
        suite=$(basename "$dir") arch=$host_arch
        name=$suite-$arch root=$work/$suite-$arch
        archs=$(cd "$dir" && echo *)
        echo "== $suite: lintian and blhc of the $archs packages, on $arch"
        if ! make_base "$suite" "$arch" "$(check_release "$suite")"; then
            failed+=("$suite lint")
            continue
        fi
        unpack_system "$cache/$name.tar" "$root"
        mkdir -p "$root$tree/build"
        cp -a "$dir"/* "$root$tree/build/"
        # shellcheck disable=SC2016
        if ! step "$suite/$arch" lint "lintian -I --pedantic, blhc --bindnow: $archs" \
            'apt-get update -qq && apt-get install -y --no-install-recommends lintian blhc
            for dir in build/*/; do
                tests/package/lintian.sh "$dir"*.changes
                blhc --bindnow "$dir"*.build >/tmp/blhc 2>&1 || true
                cat /tmp/blhc
                [ ! -s /tmp/blhc ]
                echo "blhc --bindnow clean: $(basename "$dir"*.build)"
            done'; then
            for arch in $archs; do failed+=("$suite/$arch"); done
            built=($(printf '%s\n' "${built[@]}" | grep -v "^$suite/" || true))
        fi
        sed -n -e 's/^lintian -I --pedantic clean: /    lintian clean: /p' -e 's/^blhc --bindnow clean: /    blhc clean: /p' \
            "$logs/$name.lint.log"
        end_system "$root"
    done
}
