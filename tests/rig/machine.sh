# One machine of the rig's show (tests/rig/machines.sh), run by its virtual
# machine as its only program, as root, with this machine's root read-only
# and the rig's directory at /tmp/rig: it joins the show's network as a, b
# or c (10.0.0.1 to 3; d, 10.0.0.4, is a machine that is off), names the
# operator (uid 5000, home /run/operator) and another user (5001), lays
# the package over /usr/local, and starts an OpenSSH server that lets root
# in with the rig's own key. Then a runs tests/rig/machines-cases.sh, and
# b and c serve until a ends them. The environment file names MACHINE, and
# SHOW, where machines.sh laid the package, the keys and the server.
rig=/tmp/rig part=show
. "${0%/*}/verdicts.sh"
work=/tmp/work
mkdir -p "$work"
chmod 0777 "$work"
operator=5000 other=5001
# Where an ordinary user runs the rig, qemu runs in a user namespace, and
# this machine's files are owned there by no one it maps: the kernel sees
# them as nobody's (65534). So util-linux's mount, setuid, would run as
# nobody; busybox's is no set-user-ID program.
mount() { busybox mount "$@"; }
# Those that the initramfs has not loaded already.
while read -r module; do
    [ -d "/sys/module/$(basename "$module" .ko | tr - _)" ] || busybox insmod "$rig/ko/$module"
done <"$rig/ko/order"
# The sequencer is everyone's, as udev's rules make it on a desktop.
chmod 0666 /dev/snd/seq

case $MACHINE in a) n=1 ;; b) n=2 ;; c) n=3 ;; esac
busybox hostname "$MACHINE"
busybox ip link set lo up
busybox ip addr add "10.0.0.$n/24" dev eth0
busybox ip link set eth0 up
# The show's names, the users and the server's own, in copies of /etc's
# files bound over them.
cp /etc/hosts /tmp/hosts
printf '10.0.0.1 a\n10.0.0.2 b\n10.0.0.3 c\n10.0.0.4 d\n' >>/tmp/hosts
mount --bind /tmp/hosts /etc/hosts
# The operator's home is on the machine's own /run: /home and /root are
# this machine's, read-only, and may hold this tree.
name_users $operator $other /run/operator
grep -q '^sshd:' /etc/passwd || echo 'sshd:x:5099:65534::/run/sshd:/usr/sbin/nologin' >>/etc/passwd
# sshd, without PAM, reads them to tell a locked account.
shadow_files /tmp
mount --bind /tmp/shadow /etc/shadow
# ssh reads a file that its config includes only where it is root's or the
# user's; where / is nobody's (above), so are they, so the machine has
# copies of its own: of what they link to, too (Debian 13's systemd links
# one into /usr/lib).
if [ -d /etc/ssh/ssh_config.d ]; then
    cp -RL /etc/ssh/ssh_config.d /tmp/ssh_config.d
    mount --bind /tmp/ssh_config.d /etc/ssh/ssh_config.d
fi
install -d -o $operator -g $operator -m 0755 /run/operator
install -d -o $operator -g $operator -m 0700 /run/operator/.ssh
install -d -m 0755 /run/rig-keys
cp "$SHOW/keys/control.pub" /run/rig-keys/root
# The package, as `cmake --install --prefix /usr/local` lays it out.
mount --bind "$SHOW/pkg/usr/local" /usr/local

# The server, with this machine's host key: public keys only, as the
# README's machines have it.
mkdir -m 0755 /run/sshd && mkdir /tmp/sshd
cp "$SHOW/keys/host_$MACHINE" /tmp/sshd/host_key
chmod 0600 /tmp/sshd/host_key
server=$SHOW/sshd
{
    echo "HostKey /tmp/sshd/host_key"
    echo "PidFile /run/sshd.pid"
    echo "UsePAM no"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    echo "PermitRootLogin prohibit-password"
    # sshd takes a key only where each directory above it is root's or the
    # user's; / is nobody's where an ordinary user runs the rig (above).
    [ "$(stat -c %u /)" -eq 0 ] || echo "StrictModes no"
    # Each user's own, and root's the rig's key.
    echo "AuthorizedKeysFile .ssh/authorized_keys /run/rig-keys/%u"
    echo "Subsystem sftp internal-sftp"
    # OpenSSH 9.8 and later run each session in programs of their own.
    for program in sshd-session sshd-auth; do
        [ ! -e "$server/usr/lib/openssh/$program" ] ||
            echo "$(echo "$program" | sed 's/sshd-s/SshdS/; s/sshd-a/SshdA/')Path $server/usr/lib/openssh/$program"
    done
} >/tmp/sshd/config
LD_LIBRARY_PATH=$(echo "$server"/usr/lib/*-linux-gnu | tr ' ' :) \
    "$server/usr/sbin/sshd" -f /tmp/sshd/config -E "$work/sshd.log" || problem "sshd did not start: $(cat "$work/sshd.log")"

if [ "$MACHINE" = a ]; then
    . "${0%/*}/machines-cases.sh"
else
    # Until a is done with it, or gone: once a has answered, for as long as
    # it answers.
    answers() { busybox ping -c 1 -W 2 a >/dev/null 2>&1; }
    until=$(($(date +%s) + 300))
    until answers || [ "$(date +%s)" -ge "$until" ]; do sleep 1; done
    missed=0
    while [ ! -e "$work/end" ] && [ $missed -lt 3 ]; do
        answers && missed=0 || missed=$((missed + 1))
        sleep 1
    done
    [ -e "$work/end" ] || echo "rig: a went away before it ended $MACHINE" >&2
fi
echo done >"$rig/done"
