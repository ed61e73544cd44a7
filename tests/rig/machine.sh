# One machine of the rig's show (tests/rig/machines.sh), run by its virtual
# machine as its only program, as root, with this machine's root read-only
# and the rig's directory at /tmp/rig: it joins the show's network as a, b
# or c (10.0.0.1 to 3; d, 10.0.0.4, is a machine that is off), names the
# operator (uid 5000, home /home/operator) and another user (5001), lays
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
name_users $operator $other /home/operator
grep -q '^sshd:' /etc/passwd || echo 'sshd:x:5099:65534::/run/sshd:/usr/sbin/nologin' >>/etc/passwd
mount -t tmpfs -o mode=0755 tmpfs /home
mount -t tmpfs -o mode=0700 tmpfs /root
install -d -o $operator -g $operator -m 0755 /home/operator
install -d -o $operator -g $operator -m 0700 /home/operator/.ssh
install -d -m 0700 /root/.ssh
cp "$SHOW/keys/control.pub" /root/.ssh/authorized_keys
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
    # Until a is done with it; a's cases take minutes, not ten.
    within 6000 test -e "$work/end" || echo "rig: $MACHINE was not ended" >&2
fi
echo done >"$rig/done"
