#!/usr/bin/env bash
# The Debian package, as a user meets it: built by dpkg-buildpackage, clean
# for lintian, its desktop entry, AppStream description, manual pages and
# completions valid where Debian looks for them; installed into this machine,
# the window program started by a normal user with a fresh home saves and
# unpacks into that user's download folder, and quillmere-cli handles a batch
# of links. The package is purged again at the end (unless it was installed
# before), and the test user removed.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR   (exit 77: skipped, not root)
set -euo pipefail
root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the package needs root"
  exit 77
fi

work=$(mktemp -d)
chmod 755 "$work"
user=quillmere-pkgtest
made_user=no
installed_before=$(dpkg-query -W -f='${Status}' quillmere 2>/dev/null | grep -c 'install ok installed' || true)
service_pid=
cleanup() {
  set +e
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  if [ "$installed_before" = 0 ] && dpkg-query -W quillmere >/dev/null 2>&1; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=120 quillmere >/dev/null
  fi
  [ "$made_user" = yes ] && userdel "$user"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

echo "== build"
"$root/scripts/package" "$work/deb" >/dev/null
deb=$(ls "$work"/deb/quillmere_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes; debug symbols: $(ls "$work"/deb/quillmere-dbgsym_*)"

echo "== lintian"
# Errors, warnings and the notes below them; none is expected, and no
# override is kept.
lintian --info --pedantic "$work"/deb/quillmere_*.changes 2>&1 | grep -v '^running with root' | tee "$work/lintian.txt" || true
[ ! -s "$work/lintian.txt" ] || fail "lintian has something to say"

echo "== files and metadata"
dpkg-deb -x "$deb" "$work/root"
r=$work/root
for f in usr/bin/quillmere usr/bin/quillmere-cli usr/share/applications/quillmere.desktop \
  usr/share/metainfo/example.quillmere.Quillmere.metainfo.xml usr/share/icons/hicolor/scalable/apps/quillmere.svg \
  usr/share/man/man1/quillmere.1.gz usr/share/man/man1/quillmere-cli.1.gz \
  usr/share/bash-completion/completions/quillmere-cli usr/share/zsh/vendor-completions/_quillmere-cli \
  usr/share/doc/quillmere/copyright usr/share/doc/quillmere/changelog.gz; do
  [ -e "$r/$f" ] || fail "the package lacks $f"
done
for size in 16 22 24 32 48 64 128 256; do
  png=$r/usr/share/icons/hicolor/${size}x${size}/apps/quillmere.png
  [ "$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")" = "${size}x${size}" ] ||
    fail "$png is not ${size}x${size}"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libcurl4 libpcre2-16-0 libduktape207 libbz2-1.0 liblzma5 libzstd1 libisal2 ca-certificates; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
desktop-file-validate "$r/usr/share/applications/quillmere.desktop"
grep -q '^Exec=quillmere$' "$r/usr/share/applications/quillmere.desktop"
appstreamcli validate --no-net "$r/usr/share/metainfo/example.quillmere.Quillmere.metainfo.xml" >"$work/appstream.txt" ||
  { cat "$work/appstream.txt"; fail "appstreamcli validate"; }
for page in quillmere quillmere-cli; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$r/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
  LC_ALL=C.UTF-8 man -l "$r/usr/share/man/man1/$page.1.gz" | grep -q "^EXIT STATUS" || fail "man $page has no EXIT STATUS"
done
# One version everywhere: the package, the program, its pages, its release notes.
version=$(dpkg-deb -f "$deb" Version)
[ "$("$r/usr/bin/quillmere-cli" --version)" = "quillmere-cli $version" ] || fail "quillmere-cli --version is not $version"
grep -q "<release version=\"$version\"" "$r/usr/share/metainfo/example.quillmere.Quillmere.metainfo.xml" ||
  fail "the AppStream description has no release $version"
for page in quillmere quillmere-cli; do
  zcat "$r/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"Quillmere $version\"" || fail "man $page is not of $version"
done

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 "$deb" >/dev/null
[ -x /usr/bin/quillmere ] && [ -x /usr/bin/quillmere-cli ] || fail "not installed"
# bash finds the completion where Debian's bash-completion loads it from.
completion=$(bash --norc -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader quillmere-cli; complete -p quillmere-cli
  COMP_WORDS=(quillmere-cli get --j); COMP_CWORD=2; _quillmere_cli; echo "${COMPREPLY[*]}"')
grep -q -- "-F _quillmere_cli quillmere-cli" <<<"$completion" || fail "bash does not load the completion: $completion"
[ "$(tail -1 <<<"$completion")" = "--jobs" ] || fail "bash completes 'get --j' as: $completion"
# zsh looks in vendor-completions.
zsh -fc 'for d in $fpath; do [[ -r $d/_quillmere-cli ]] && exit 0; done; exit 1' || fail "zsh does not find _quillmere-cli"

echo "== as a normal user, with a fresh home"
# The user is this test's own (a run that was killed may have left it).
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --comment "Quillmere package test" "$user"
fi
[ "$(getent passwd "$user" | cut -d: -f5)" = "Quillmere package test" ] || fail "$user is a user of this machine's own"
made_user=yes
home=$work/home
mkdir "$home"
chown "$user:" "$home"

# The window program, driven through its controls as the end-to-end test
# drives it.
QUILLMERE_INSTALLED_PROGRAM=/usr/bin/quillmere QUILLMERE_TEST_USER=$user QUILLMERE_TEST_HOME=$home \
  QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='qt.qpa.*=false' \
  timeout 120 "$build/tests/e2e/e2e_tests" installedProgramSavesIntoTheUsersDownloadFolder -o "$work/e2e.txt,txt" ||
  { cat "$work/e2e.txt"; fail "the window program as $user"; }
grep -q "PASS   : EndToEndTest::installedProgramSavesIntoTheUsersDownloadFolder" "$work/e2e.txt" ||
  { cat "$work/e2e.txt"; fail "the window program as $user was not run"; }
ls -l "$home/Downloads"

# quillmere-cli: a batch from standard input, three at a time, into a folder it makes.
coproc SERVICE { exec "$build/tests/share_service/quillmere-share-service" --sample "$root/README.md" "$root/app/quillmere.svg"; }
service_pid=$SERVICE_PID
links=()
for _ in 1 2 3; do
  read -r -t 20 link _ <&"${SERVICE[0]}" || fail "the share service did not start"
  links+=("$link")
done
printf '# three links\n%s\n\n%s\n%s\n' "${links[@]}" |
  (cd "$home" && timeout 120 setpriv --reuid="$user" --regid="$user" --init-groups -- \
    env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 quillmere-cli get -j 3 -C got -i - \
    >"$work/cli.out" 2>"$work/cli.err") || { cat "$work/cli.err"; fail "quillmere-cli as $user"; }
tail -1 "$work/cli.err" | grep -qx "quillmere-cli: 3 links: 3 done" || { cat "$work/cli.err"; fail "no summary"; }
cmp "$root/README.md" "$home/got/README.md" && cmp "$root/app/quillmere.svg" "$home/got/quillmere.svg" ||
  fail "quillmere-cli saved something else"
[ -f "$home/got/示例资料/说明.txt" ] || fail "the sample archive was not unpacked"
[ "$(stat -c %U "$home/got/README.md")" = "$user" ] || fail "the files are not the user's"
sort "$work/cli.out"
echo "ok"
