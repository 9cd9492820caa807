#!/bin/sh
# Installs quellor from this directory, for hosts without dpkg or rpm; run as
# root. POSIX sh.
#
#   ./install.sh [--prefix DIR] [--user NAME]
#   ./install.sh --uninstall [--prefix DIR]
#
# --prefix  where it goes (default /usr/local): DIR/bin/quellorctl,
#           DIR/libexec/harnwick/quellor, the man pages, the README and the
#           licence texts under DIR/share. quellorctl finds the helper of its
#           own prefix.
# --user    the agent's user, the only one that may run the helper (default:
#           the owner of the helper installed there already, else harnwick).
#           It is made a system user if it does not exist. Never root.
#
# The helper becomes the user's, mode 0500, with the capabilities
# cap_dac_read_search and cap_sys_ptrace. An install over an earlier one, and
# --uninstall, take the capabilities off the old file first, so that a hard
# link to it keeps none. This script and the list of what it installed stay
# in DIR/share/quellor for --uninstall; the user stays.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

#AGENT_USER#

usage() {
	echo "usage: $0 [--prefix DIR] [--user NAME] | --uninstall [--prefix DIR]" >&2
	exit 2
}
prefix=/usr/local
user=""
uninstall=no
while [ $# -gt 0 ]; do
	case "$1" in
		--prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
		--user) [ $# -ge 2 ] || usage; user=$2; shift 2 ;;
		--uninstall) uninstall=yes; shift ;;
		*) usage ;;
	esac
done
[ "$uninstall" = no ] || [ -z "$user" ] || usage
[ "$(id -u)" -eq 0 ] || { quellor_say "run $0 as root"; exit 1; }

# safe_path TEXT: an absolute path of plain names, or a relative one for
# REL=yes: letters, digits, ".", "_", "+" and "-" between single slashes, no
# "." or ".." element.
safe_path() {
	case "$1" in
		*[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+/-]* | *//* | */ ) return 1 ;;
		*/./* | */../* | */. | */.. | ./* | ../* | . | ..) return 1 ;;
	esac
	case "$2:$1" in
		abs:/?*) return 0 ;;
		rel:[!/]*) return 0 ;;
	esac
	return 1
}
[ "$prefix" = / ] || safe_path "$prefix" abs || { quellor_say "not a plain absolute path: --prefix '$prefix'"; exit 1; }
prefix=${prefix%/}
helper=$prefix/libexec/harnwick/quellor
record=$prefix/share/quellor

# read_list FILE: the relative paths in FILE, each checked.
read_list() {
	while IFS= read -r rel; do
		safe_path "$rel" rel || { quellor_say "$1 names an unsafe path: '$rel'"; exit 1; }
		printf '%s\n' "$rel"
	done <"$1"
}

if [ "$uninstall" = yes ]; then
	[ -f "$record/files" ] || { quellor_say "nothing installed under $prefix ($record/files is missing)"; exit 1; }
	list=$(read_list "$record/files")
	quellor_take "$helper"
	for rel in $list; do
		rm -f "$prefix/$rel"
	done
	# The package's own directories that became empty, deepest first; the
	# prefix's common ones (bin, share/man/...) stay.
	dirs=$(for rel in $list; do
		while [ "${rel%/*}" != "$rel" ]; do
			rel=${rel%/*}
			printf '%s\n' "$rel"
		done
	done | sort -ru)
	for dir in $dirs; do
		case "$dir" in
			libexec/harnwick | libexec/harnwick/* | share/doc/quellor | share/doc/quellor/*)
				rmdir "$prefix/$dir" 2>/dev/null || true ;;
		esac
	done
	rm -f "$record/files" "$record/install.sh"
	rmdir "$record" 2>/dev/null || true
	echo "quellor: uninstalled from $prefix (the user stays)"
	exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
[ -f "$here/files.list" ] || { quellor_say "$here/files.list is missing"; exit 1; }
list=$(read_list "$here/files.list")
if [ -z "$user" ]; then
	user=harnwick
	if [ -f "$helper" ]; then
		user=$(stat -c %U "$helper")
		[ "$user" != root ] || user=harnwick
	fi
fi
quellor_valid_user "$user" "--user" || exit 1
quellor_make_user "$user"

quellor_take "$helper"
for rel in $list; do
	mkdir -p "$prefix/${rel%/*}"
	# A new file beside the old one, renamed over it: a link to the old file
	# keeps the old inode, which has no capabilities left.
	cp "$here/files/$rel" "$prefix/$rel.new"
	if [ "$rel" = libexec/harnwick/quellor ]; then
		chmod 0500 "$prefix/$rel.new"
		quellor_give "$prefix/$rel.new" "$user" "$prefix/$rel"
	else
		chmod "$(stat -c %a "$here/files/$rel")" "$prefix/$rel.new"
	fi
	mv -f "$prefix/$rel.new" "$prefix/$rel"
done
mkdir -p "$record"
printf '%s\n' "$list" >"$record/files.new"
mv -f "$record/files.new" "$record/files"
cp "$here/install.sh" "$record/install.sh"
echo "quellor: installed under $prefix for the user $user; check it as that user: $prefix/bin/quellorctl check"
