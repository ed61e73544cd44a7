# Sourced by the rig's GPIO cases: gpio_chip makes the gpio-sim chip
# "rig" of 28 lines (its configfs directory in $chip), line 17 named
# GPIO17, pulled up before anything watches it, as gpio=17=ip,pu in a
# Raspberry Pi's config.txt pulls the pin up at boot; the line's pull in
# the file $pull.
# load_gpio_sim loads gpio-sim and what it needs first, as run.sh put them
# in $1 (STOPDORV_RIG_MODULES="configfs gpio-sim"), in their order; where
# the kernel lacks gpio-sim, tests/rig/kernel.sh built it beside its own.
# A module already there is left.
load_gpio_sim() {
    while read -r ko; do
        [ -d "/sys/module/$(basename "$ko" .ko | tr - _)" ] || insmod "$1/$ko" || return 1
    done <"$1/order"
}

gpio_chip() {
    chip=/sys/kernel/config/gpio-sim/rig
    mkdir "$chip" "$chip/bank0" "$chip/bank0/line17"
    echo 28 >"$chip/bank0/num_lines"
    echo GPIO17 >"$chip/bank0/line17/name"
    echo 1 >"$chip/live"
    pull=/sys/devices/platform/$(cat "$chip/dev_name")/$(cat "$chip/bank0/chip_name")/sim_gpio17/pull
    echo pull-up >"$pull"
}
