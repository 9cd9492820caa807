# The agent's user and the helper's privileges, for the RPM scriptlets and the
# tarball's install.sh (scripts/package.sh writes this text into both, where
# they ask for it). POSIX sh; the Debian package's maintainer scripts do the
# same with dpkg's own tools.
#
# The helper's file is the agent's user's, mode 0500, with two file
# capabilities. chown clears a file's capabilities, also to the same owner, so
# capabilities come last when granting, and taking them off needs nothing but
# chown: a hard link the agent's user made to the file keeps the inode, and so
# keeps nothing once they are off it.

QUELLOR_CAPS=cap_dac_read_search,cap_sys_ptrace+ep

quellor_say() {
	echo "quellor: $*" >&2
}

# quellor_settings FILE: the agent's user named in FILE (QUELLOR_USER, a shell
# assignment; harnwick when the file does not name one). FILE is written with
# the default when it does not exist; from then on it is the administrator's.
quellor_settings() {
	if [ ! -e "$1" ]; then
		mkdir -p "${1%/*}"
		cat >"$1.new" <<'EOT'
# The agent's user: the only user that may run the helper quellor. It is
# made (a system user) when the package is installed, if it does not exist.
# Never root. The package applies a change when it is installed again.
QUELLOR_USER=harnwick
EOT
		chmod 0644 "$1.new"
		mv "$1.new" "$1"
	fi
	(QUELLOR_USER=harnwick; . "$1" >/dev/null; printf '%s' "$QUELLOR_USER")
}

# quellor_valid_user NAME WHERE: succeeds for a name a system user may have
# on every family: a lower-case letter or "_", then lower-case letters,
# digits, "_" and "-", at most 32 in all; never root or a user with root's
# id. WHERE says where the name came from, for the message. The letters are
# spelt out: a range would follow the locale's collation.
quellor_valid_user() {
	lower=abcdefghijklmnopqrstuvwxyz
	case "$1" in
		'' | [!${lower}_]* | *[!${lower}0123456789_-]*) valid=no ;;
		*) valid=yes ;;
	esac
	if [ "$valid" = no ] || [ "${#1}" -gt 32 ]; then
		quellor_say "$2 is not a valid user name: '$1'"
		return 1
	fi
	if [ "$1" = root ] || [ "$(id -u "$1" 2>/dev/null)" = 0 ]; then
		quellor_say "$2 must not be root (the helper refuses to run as root)"
		return 1
	fi
}

# quellor_make_user NAME: makes NAME a system user with a group of its own,
# no home and no login shell, unless it exists.
quellor_make_user() {
	if id -u "$1" >/dev/null 2>&1; then
		return 0
	fi
	nologin=/bin/false
	for shell in /usr/sbin/nologin /sbin/nologin; do
		if [ -x "$shell" ]; then
			nologin=$shell
			break
		fi
	done
	if command -v useradd >/dev/null; then
		useradd --system --user-group --no-create-home --home-dir /nonexistent --shell "$nologin" "$1"
	elif command -v adduser >/dev/null && command -v addgroup >/dev/null; then
		# BusyBox (Alpine and other small roots)
		addgroup -S "$1" && adduser -S -D -H -h /nonexistent -s "$nologin" -G "$1" "$1"
	else
		quellor_say "cannot make the user $1: neither useradd nor adduser is here"
		return 1
	fi
}

# quellor_give FILE NAME [AS]: the helper FILE becomes NAME's (and its
# primary group's), mode 0500, then gets its capabilities. Without setcap, or
# on a file system that cannot hold file capabilities, it says so (calling
# the file AS, the path it is about to have) and succeeds: the helper then
# serves without looking into other users' processes.
quellor_give() {
	chown "$2:$(id -g "$2")" "$1"
	chmod 0500 "$1"
	quellor_grant "$1" "${3:-$1}"
}

quellor_grant() {
	if ! command -v setcap >/dev/null; then
		quellor_say "setcap is missing: $2 has no capabilities and cannot look into other users' processes."
		quellor_say "install setcap (libcap, libcap-progs or libcap2-bin), then install again"
		return 0
	fi
	if ! err=$(setcap "$QUELLOR_CAPS" "$1" 2>&1); then
		quellor_say "cannot set the capabilities of $2: ${err:-setcap failed}"
		quellor_say "the file system must hold file capabilities (security.capability attributes);"
		quellor_say "until they are set the helper cannot look into other users' processes."
		return 0
	fi
}

# quellor_take HELPER: takes the capabilities off the helper (before it is
# replaced or removed). A failure fails the caller rather than leave them on.
quellor_take() {
	if [ -f "$1" ]; then
		chown "$(stat -c %u:%g "$1")" "$1"
	fi
}
