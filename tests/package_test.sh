#!/usr/bin/env bash
# The Debian package, built from a clean clone of HEAD by scripts/package.sh:
# its file list, modes, conffile and dependencies, lintian; then a real
# install, run, reinstall and purge with dpkg in a throw-away overlay of /etc,
# /usr and /var (the machine itself is never touched), with the unit checked
# by systemd-analyze and the agent run under the unit's privilege limits.
#
#   tests/package_test.sh SOURCE_DIR
#   VORN_PACKAGE_DEB=path/to/vorn.deb tests/package_test.sh SOURCE_DIR
#
# Exit status 77 means skipped.
set -euo pipefail
src=$(cd "$1" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (dpkg, mounts)"
git -C "$src" rev-parse --verify HEAD >/dev/null 2>&1 || skip "$src is not a git checkout"
for tool in dpkg-deb lintian systemd-analyze setpriv readelf unshare; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh)"
done

work=$(mktemp -d /tmp/vorn-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if [ -n "${VORN_PACKAGE_DEB:-}" ]; then
  # A package built beforehand (for example by cpack in a build directory).
  deb=$(realpath "$VORN_PACKAGE_DEB")
else
  echo "== building the package from a clean clone of $(git -C "$src" rev-parse --short HEAD)"
  "$src"/scripts/package.sh "$work/dist" >"$work/package.log" 2>&1 || {
    cat "$work/package.log"
    echo "FAIL: the package does not build"
    exit 1
  }
  deb=$(ls "$work"/dist/vorn_*.deb)
fi
echo "$deb"

echo "== file list and modes"
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sed 's#/$##' | sort >"$work/contents"
sort >"$work/expected" <<'EOF'
drwxr-xr-x root/root ./etc
-rw------- root/root ./etc/vorn.conf
drwxr-xr-x root/root ./etc/vorn.d
drwxr-xr-x root/root ./lib
drwxr-xr-x root/root ./lib/systemd
drwxr-xr-x root/root ./lib/systemd/system
-rw-r--r-- root/root ./lib/systemd/system/vorn.service
drwxr-xr-x root/root ./usr
drwxr-xr-x root/root ./usr/bin
-rwxr-xr-x root/root ./usr/bin/vorn-collector
drwxr-xr-x root/root ./usr/sbin
-rwxr-xr-x root/root ./usr/sbin/vorn
drwxr-xr-x root/root ./usr/share
drwxr-xr-x root/root ./usr/share/doc
drwxr-xr-x root/root ./usr/share/doc/vorn
-rw-r--r-- root/root ./usr/share/doc/vorn/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vorn/copyright
drwxr-xr-x root/root ./usr/share/man
drwxr-xr-x root/root ./usr/share/man/man1
-rw-r--r-- root/root ./usr/share/man/man1/vorn-collector.1.gz
drwxr-xr-x root/root ./usr/share/man/man5
-rw-r--r-- root/root ./usr/share/man/man5/vorn.conf.5.gz
drwxr-xr-x root/root ./usr/share/man/man7
-rw-r--r-- root/root ./usr/share/man/man7/vorn-report.7.gz
drwxr-xr-x root/root ./usr/share/man/man8
-rw-r--r-- root/root ./usr/share/man/man8/vorn.8.gz
EOF
diff -u "$work/expected" "$work/contents" || fail "file list or modes differ (- expected, + in the package)"

echo "== control: conffiles, maintainer scripts, dependencies"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/vorn.conf ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
done
depends=$(dpkg-deb -f "$deb" Depends)
suggests=$(dpkg-deb -f "$deb" Suggests)
echo "Depends: $depends"
echo "Suggests: $suggests"
[ "$suggests" = "libmariadb3 | libmysqlclient21, libpq5" ] || fail "Suggests: $suggests"
# The MongoDB driver is opened at run time, so no binary names it.
sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -qxF libmongoc-1.0-0 || fail "libmongoc-1.0-0 not in Depends"
# Every library a binary loads comes from a package the package depends on.
dpkg-deb -x "$deb" "$work/root"
package_of() {
  local path=$1 p
  for p in "$path" "$(realpath "$path")" "${path#/usr}" "/usr$path"; do
    dpkg -S "$p" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
  done
  return 1
}
for bin in usr/sbin/vorn usr/bin/vorn-collector; do
  for lib in $(readelf -d "$work/root/$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v s="$lib" '$1 == s && /x86-64/ && !found { print $NF; found = 1 }')
    pkg=$(package_of "$path") || { fail "$bin needs $lib, which no package holds"; continue; }
    sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g' <<<"$depends" | grep -qxF "$pkg" ||
      fail "$bin needs $lib from $pkg, not in Depends"
  done
done

echo "== lintian"
lintian --info "$deb" >"$work/lintian" 2>&1 || true
grep -E '^[EW]: ' "$work/lintian" || true
if grep -q '^E: ' "$work/lintian"; then
  fail "lintian reports errors"
fi
# Each warning left has its reason in the README.
for tag in $(sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' "$work/lintian" | sort -u); do
  grep -q -- "$tag" "$src/README.md" || fail "lintian warning $tag has no reason in README.md"
done

echo "== install, run, reinstall and purge in a throw-away overlay"
for d in etc usr var; do mkdir -p "$work/upper/$d" "$work/overlay-work/$d"; done
cat >"$work/in-overlay.sh" <<'EOF'
set -uo pipefail
fail() {
  echo "FAIL: $*"
  echo x >>"$work/in-overlay-failures"
}
for d in etc usr var; do
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/upper/$d,workdir=$work/overlay-work/$d" "/$d" ||
    { echo "SKIP: no overlay file system here"; exit 77; }
done
mount -t tmpfs -o mode=0755 tmpfs /run

dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; exit 1; }
grep -q "try it: vorn --test" "$work/dpkg-install.log" || fail "the install does not say what to do next"
[ "$(dpkg-query -W -f='${Status}' vorn)" = "install ok installed" ] || fail "not installed"
[ "$(stat -c '%a %U %G' /etc/vorn.conf)" = "600 root root" ] || fail "/etc/vorn.conf: $(stat -c '%a %U %G' /etc/vorn.conf)"
[ -d /etc/vorn.d ] && [ -z "$(ls -A /etc/vorn.d)" ] || fail "/etc/vorn.d is not an empty directory"
for page in vorn.8 vorn.conf.5 vorn-report.7 vorn-collector.1; do
  [ -f "/usr/share/man/man${page##*.}/$page.gz" ] || fail "man page $page not installed"
done

version=$(/usr/sbin/vorn -v | head -1)
[ "$version" = "$(dpkg-query -W -f='${Version}' vorn)" ] || fail "vorn -v says '$version'"
# As shipped the configuration names no server: the agent refuses to start.
out=$(/usr/sbin/vorn --showconfig 2>&1); rc=$?
[ $rc = 1 ] && grep -q "ERROR: set server id or uuid!" <<<"$out" || fail "shipped configuration: status $rc: $out"
# The operator names the server and sets the secret.
printf 'id 7\nsecret s3cret\n' >>/etc/vorn.conf
out=$(/usr/sbin/vorn --showconfig 2>&1); rc=$?
[ $rc = 0 ] && grep -q $'\tid: 7' <<<"$out" || fail "--showconfig: status $rc: $out"
grep -q WARNING <<<"$out" && fail "warning for a 0600 configuration: $out"
chmod 644 /etc/vorn.conf
out=$(/usr/sbin/vorn --showconfig 2>&1); rc=$?
[ $rc = 0 ] || fail "--showconfig with a loose configuration: status $rc"
grep -qx "WARNING: /etc/vorn.conf is readable by others and holds a secret or a password; chmod 600 it" <<<"$out" ||
  fail "no warning for a configuration readable by others: $out"
grep -q s3cret <<<"$out" && fail "the secret was printed"
chmod 600 /etc/vorn.conf
# A drop-in with a service password, as an editor creates it (0644).
printf 'redis_cache mon:Dr0pPw@127.0.0.1:1\n' >/etc/vorn.d/app.conf
chmod 644 /etc/vorn.d/app.conf
out=$(/usr/sbin/vorn --showconfig 2>&1)
grep -qx "WARNING: /etc/vorn.d/app.conf is readable by others and holds a secret or a password; chmod 600 it" <<<"$out" ||
  fail "no warning for a drop-in readable by others: $out"
grep -q Dr0pPw <<<"$out" && fail "a service password was printed"
# The command an operator runs after every change: the dead Redis line fails it.
out=$(/usr/sbin/vorn --test 2>&1); rc=$?
[ $rc = 1 ] && grep -q "\[redis\] cache (/etc/vorn.d/app.conf:1): failed: " <<<"$out" && grep -q '"ncpu"' <<<"$out" ||
  fail "vorn --test: status $rc: $out"
chmod 600 /etc/vorn.d/app.conf

unit=/lib/systemd/system/vorn.service
# verify runs man for the unit's Documentation=; the pages man formats for
# it are cached out of the way.
mount -t tmpfs tmpfs /var/cache/man
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
umount /var/cache/man
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
systemd-analyze security --offline=true "$unit" 2>&1 | grep 'Overall exposure level' || fail "no security score"

# The agent under the unit's NoNewPrivileges and capability bounding set:
# custom commands still run as their user and group.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
grep -qx 'NoNewPrivileges=yes' "$unit" || fail "the unit does not set NoNewPrivileges"
printf 'id 8\ninterval 1\ncustom t uid periods=1 id -u\ncustom t gid periods=1 id -g\n' >"$work/limits.conf"
setpriv --no-new-privs --inh-caps=-all --bounding-set="-all,$caps" \
  /usr/sbin/vorn --debug --config "$work/limits.conf" --conf-glob "$work/none/*.conf" >"$work/limits.log" 2>&1 &
agent=$!
for _ in $(seq 1 100); do
  grep -q "'t/uid' after call_exec(): value = 65534" "$work/limits.log" &&
    grep -q "'t/gid' after call_exec(): value = 65534" "$work/limits.log" && break
  sleep 0.1
done
kill -TERM "$agent"
wait "$agent" || true
grep -q "'t/uid' after call_exec(): value = 65534" "$work/limits.log" &&
  grep -q "'t/gid' after call_exec(): value = 65534" "$work/limits.log" ||
  { tail -30 "$work/limits.log"; fail "custom commands did not run as 65534:65534 under the unit's limits"; }

# The operator enables the unit; purging removes the link again.
systemctl enable vorn.service >/dev/null 2>&1
[ -L /etc/systemd/system/multi-user.target.wants/vorn.service ] || fail "systemctl enable vorn made no link"

# An upgrade (here: the same package again) keeps the operator's configuration.
dpkg -i "$deb" >"$work/dpkg-reinstall.log" 2>&1 || { cat "$work/dpkg-reinstall.log"; fail "reinstall"; }
grep -qx 'id 7' /etc/vorn.conf || fail "reinstalling overwrote /etc/vorn.conf"
[ "$(stat -c %a /etc/vorn.conf)" = 600 ] || fail "/etc/vorn.conf mode after reinstall: $(stat -c %a /etc/vorn.conf)"

dpkg --purge vorn >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg --purge"; }
[ "$(dpkg-query -W -f='${Status}' vorn 2>/dev/null)" = "" ] || fail "still known to dpkg after purge"
for path in /usr/sbin/vorn /usr/bin/vorn-collector /etc/vorn.conf /etc/vorn.d "$unit" /usr/share/doc/vorn; do
  [ -e "$path" ] && fail "$path left after purge"
done
exit 0
EOF
export work deb
rc=0
unshare --mount --ipc --net --propagation private --fork bash "$work/in-overlay.sh" || rc=$?
[ $rc = 77 ] && skip "no overlay file system here"
[ $rc = 0 ] || fail "install test ended with status $rc"
[ -e "$work/in-overlay-failures" ] && failures=$((failures + $(wc -l <"$work/in-overlay-failures")))
# Nothing of the package is left in the overlay: no file, no link, no state.
left=$(cd "$work/upper" && find . -name '*vorn*')
[ -z "$left" ] || fail "left after purge: $left"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package test passed"
