# shellcheck shell=sh
# The watcher's rules, sourced by the watch script: from the server's
# /api/health and systemd's view of the display unit, decides whether the
# display must be restarted, and keeps the back-off between restarts. Plain
# POSIX sh; the long-running loop stays small under dash.

watch_unit=orrery-kiosk-display.service
watch_health_url=http://127.0.0.1:3000/api/health
# The monotonic clock. /proc/uptime counts time asleep too, which systemd's
# monotonic timestamps do not; a kiosk does not suspend.
watch_clock=/proc/uptime
backoff_first=60
backoff_max=900
# The page reports every 10 s while it renders: a shorter stale time would
# restart a display that works.
stale_min=20
stale_default=60
# A look every 5 s; as a report nears the stale time, the next look comes
# just after it turns stale, so a silent page is restarted within a second or
# two of the stale time for the price of a look every 5 s.
look_every=5

log() {
	printf '%s %s orrery_kiosk_display_watch: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%S.%6NZ)" "$1" "$2"
}

# Reads DISPLAY_WATCH into watch_on (yes or no, for the caller) and
# DISPLAY_WATCH_STALE_SECONDS into stale; a wrong value is logged and the
# default used.
# shellcheck disable=SC2034 # watch_on is read by the caller
watch_settings() {
	case "${DISPLAY_WATCH:-on}" in
	on) watch_on=yes ;;
	off) watch_on=no ;;
	*)
		log WARN "DISPLAY_WATCH=$DISPLAY_WATCH is neither on nor off: watching"
		watch_on=yes
		;;
	esac
	stale=$stale_default
	setting="${DISPLAY_WATCH_STALE_SECONDS:-}"
	case "$setting" in
	'') ;;
	*[!0-9]* | ??????????*)
		log WARN "DISPLAY_WATCH_STALE_SECONDS=$setting is not a number of seconds: using $stale_default"
		;;
	*)
		# Without leading zeros, which sh arithmetic reads as octal.
		setting="${setting#"${setting%%[!0]*}"}"
		stale=$((${setting:-0}))
		if [ "$stale" -lt "$stale_min" ]; then
			log WARN "DISPLAY_WATCH_STALE_SECONDS=$DISPLAY_WATCH_STALE_SECONDS is below $stale_min: using $stale_min"
			stale=$stale_min
		fi
		;;
	esac
}

# json_seconds KEY JSON: sets seconds to the number of KEY in the compact JSON
# object, in whole seconds (rounded down), or to "null". Fails when KEY is
# missing or holds something else. A number written with an exponent is below
# 1e-5 or at least 1e15 (the server's form): 0, or older than any stale time.
# The functions here set variables instead of printing: the loop runs every few
# seconds for months, and each command substitution is a fork.
json_seconds() {
	case "$2" in *"\"$1\":"*) ;; *) return 1 ;; esac
	value="${2#*\""$1"\":}"
	value="${value%%[,\}]*}"
	case "$value" in
	null) seconds=null ;;
	'' | [!0-9]* | *[!0-9.eE+-]* | *.*.* | *[eE]*[eE]*) return 1 ;;
	*[eE]-*) seconds=0 ;;
	*[eE]*) seconds=999999999 ;;
	*[+-]*) return 1 ;;
	*) seconds="${value%%.*}" ;;
	esac
}

# now_seconds: sets now to the monotonic clock in whole seconds.
now_seconds() {
	read -r now _ <"$watch_clock" && now="${now%%.*}"
}

# display_active_seconds NOW: sets active to how long the display unit has
# been active; fails when it is not active (stopped by hand, failed, or being
# restarted by systemd: none of that is the watcher's business).
display_active_seconds() {
	shown=$(systemctl show -p ActiveState -p ActiveEnterTimestampMonotonic "$watch_unit") || return 1
	state='' entered=''
	old_ifs=$IFS
	IFS='
'
	for line in $shown; do
		case "$line" in
		ActiveState=*) state="${line#*=}" ;;
		ActiveEnterTimestampMonotonic=*) entered="${line#*=}" ;;
		esac
	done
	IFS=$old_ifs
	[ "$state" = active ] || return 1
	case "$entered" in '' | 0 | *[!0-9]*) return 1 ;; esac
	active=$(($1 - entered / 1000000))
}

# Between steps: the earliest time of the next restart, the wait after the
# next one, and whether the server answered last time (so that only changes
# are logged).
next_restart_at=0
backoff=$backoff_first
server_answers=yes

# watch_step: one look at the server and the display, and a restart of the
# display when the rules say so. Sets look_in to the seconds until the next
# look.
watch_step() {
	look_in=$look_every
	now_seconds || return 0
	if ! body=$(curl -fsS --max-time 5 "$watch_health_url" 2>&1); then
		problem="${body:-no answer}"
	elif ! json_seconds uptime_seconds "$body" || [ "$seconds" = null ]; then
		problem="unexpected answer: $body"
	else
		uptime=$seconds
		if json_seconds local_display_heartbeat_age_seconds "$body"; then
			age=$seconds problem=""
		else
			problem="unexpected answer: $body"
		fi
	fi
	if [ -n "$problem" ]; then
		# The server's own watchdog deals with a server that hangs; the page
		# reconnects by itself once it is back.
		[ "$server_answers" = no ] ||
			log WARN "the server does not answer $watch_health_url ($(printf '%s' "$problem" | head -c 160 | tr '\n' ' ')): the display is left alone until it does"
		server_answers=no
		return 0
	fi
	[ "$server_answers" = yes ] || log INFO "the server answers $watch_health_url again"
	server_answers=yes

	if [ "$age" != null ] && [ "$age" -le "$stale" ]; then
		[ "$backoff" -eq "$backoff_first" ] ||
			log INFO "the page on this screen reports again ($age s ago): the back-off is reset"
		next_restart_at=0
		backoff=$backoff_first
		# Stale at the earliest when the age passes the stale time.
		[ $((stale - age + 1)) -ge "$look_in" ] || look_in=$((stale - age + 1))
		return 0
	fi
	# No report since the server started is only a fault once the page has
	# had the stale time to report.
	[ "$uptime" -gt "$stale" ] || return 0
	display_active_seconds "$now" || return 0
	[ "$active" -gt "$stale" ] || return 0
	[ "$now" -ge "$next_restart_at" ] || return 0

	if [ "$age" = null ]; then
		why="no report from the page on this screen since the server started $uptime s ago"
	else
		why="the page on this screen last reported $age s ago"
	fi
	# try-restart: a display stopped meanwhile stays stopped.
	if systemctl --no-block try-restart "$watch_unit"; then
		log WARN "restarting $watch_unit: $why (stale after $stale s, display up for $active s); the next restart waits at least $backoff s"
	else
		log ERROR "could not restart $watch_unit: $why"
	fi
	next_restart_at=$((now + backoff))
	backoff=$((backoff * 2))
	[ "$backoff" -le "$backoff_max" ] || backoff=$backoff_max
}
